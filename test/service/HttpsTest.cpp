// The component over https against the reference service, with throwaway
// certificates made by openssl for each run of the suite.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ChatDataInterface.h"
#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "ComponentRun.h"
#include "Queues.h"
#include "SavedWorkerSettings.h"
#include "ServiceProcess.h"
#include "TemporaryDirectory.h"
#include "Transcript.h"

using Korvane::ChatFilter;
using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_service_test::ServiceProcess;
using quillon_test::Occurrences;

namespace {

// Bounds each single wait, not a whole test: a test that waits three times may take up to 45
// seconds before it gives up.
constexpr std::chrono::seconds DEADLINE{15};
const char* const GOOD_LINE = "65:65:This is a test!";
const char* const BAD_LINE = "65:65:Darn it!";

// One set of certificates for the whole program.
class Certificates {
public:
    static std::string Path(const std::string& strName) {
        // Made by the first call and kept until the program ends, so a run that needs no
        // certificate makes none, and all tests share one set. The cases further down call Path
        // inside their lambdas, which run with the test, so listing the cases does not trigger it
        // either.
        static Certificates certificates;
        return certificates.m_Directory.Path() + "/" + strName;
    }

private:
    // m_Directory is a member and so exists before this body runs, which is why its path can
    // already go into the command.
    Certificates() {
        const std::string strCommand =
            std::string(QUILLON_MAKE_TEST_CERTIFICATES) + " '" + m_Directory.Path() + "'";
        if (system(strCommand.c_str()) != 0) {
            // The failure lands on whichever test asked for a path first. There is no second
            // attempt: later calls still return paths, and the tests using them fail on the absent
            // files.
            ADD_FAILURE() << "could not make the certificates: " << strCommand;
        }
    }
    quillon_test::TemporaryDirectory m_Directory;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string FileText(const std::string& strPath) {
    std::ifstream file(strPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

enum class Clients { Any, WithCertificate };

// The reference service over https with the named certificate and its key.
std::unique_ptr<ServiceProcess> StartService(const std::string& strCertificate,
                                             Clients clients = Clients::Any) {
    // Port 0 has the system pick a free port, so a test can run two services side by side;
    // CheckUrl gives the address to use. The key is service.key whatever the certificate, so every
    // certificate passed here must have been issued for that one key.
    std::vector<std::string> arguments{"--port",        "0",
                                       "--certificate", Certificates::Path(strCertificate),
                                       "--key",         Certificates::Path("service.key")};
    // With a CA to check clients against, the service turns away those that show no certificate
    // from it.
    if (clients == Clients::WithCertificate) {
        arguments.insert(arguments.end(), {"--client-ca", Certificates::Path("ca.crt")});
    }
    auto pService = std::make_unique<ServiceProcess>(arguments);
    // Waiting here keeps a probe from failing just because the service is not up yet, which tests
    // that count failed probes would notice. EXPECT is used because an ASSERT cannot leave a
    // function that returns a value.
    EXPECT_TRUE(pService->WaitUntilListening()) << pService->Errors();
    return pService;
}

// A real front end whose console lines are read as they come.
class ConsoleReadingFilter {
public:
    // m_Filter is a member, so the filter is made before this body redirects the output. A test
    // must therefore have its settings, address and environment in place before it declares one of
    // these.
    ConsoleReadingFilter() : m_pSavedOutput(ChatFilterThread::m_pConsoleOutput) {
        m_pConsole = open_memstream(&m_pText, &m_nSize);
        ChatFilterThread::m_pConsoleOutput = m_pConsole;
    }
    // The order matters. The filter ends first, while the stream it may print to is still open;
    // the shared pointer is put back before the stream it named is closed; and the buffer, which
    // open_memstream leaves to the caller, is freed after fclose has finished with it.
    ~ConsoleReadingFilter() {
        m_Filter.reset();
        ChatFilterThread::m_pConsoleOutput = m_pSavedOutput;
        fclose(m_pConsole);
        free(m_pText);
    }
    // The stream holds the addresses of m_pText and m_nSize, so a copy would share a stream that
    // writes into the first object, and both would close it.
    ConsoleReadingFilter(const ConsoleReadingFilter&) = delete;
    ConsoleReadingFilter& operator=(const ConsoleReadingFilter&) = delete;

    ChatFilter& Filter() { return *m_Filter; }
    std::string Printed() {
        // open_memstream brings the pointer and the size up to date on a flush, and the buffer may
        // move as it grows. Hence the flush before each read, and a copy returned instead of a
        // pointer. The text is everything printed since construction.
        fflush(m_pConsole);
        return std::string(m_pText, m_nSize);
    }
    // Pumps until done() holds; false after DEADLINE.
    bool UpdateUntil(const std::function<bool()>& done) {
        const auto start = std::chrono::steady_clock::now();
        // The condition is tested before the clock, so what the last Update achieved still counts,
        // and a condition that already holds costs no Update. There is no sleep between Updates.
        while (!done()) {
            if (std::chrono::steady_clock::now() - start > DEADLINE) {
                return false;
            }
            m_Filter->Update();
        }
        return true;
    }
    // Counts over all the text printed so far, not just what is new since the call: with nTimes 2,
    // one earlier occurrence and one new one are enough.
    bool UpdateUntilPrinted(const std::string& strLine, size_t nTimes = 1) {
        return UpdateUntil([&] { return Occurrences(Printed(), strLine) >= nTimes; });
    }

private:
    FILE* m_pSavedOutput;
    FILE* m_pConsole = nullptr;
    char* m_pText = nullptr;
    size_t m_nSize = 0;
    // Held by pointer so that the destructor can end the filter ahead of the other members.
    std::unique_ptr<ChatFilter> m_Filter = std::make_unique<ChatFilter>();
};

struct TrustCase {
    const char* szName;
    // Run by the test body once the current settings are saved, so it may freely change the
    // worker's static settings.
    std::function<void()> trust;
    Clients clients;
};

class TrustedService : public testing::TestWithParam<TrustCase> {};

TEST_P(TrustedService, JudgesEveryLine) {
    // Declared first and so destroyed last, after the run and the service are over. It has to come
    // before trust(), or it would save the changed settings.
    const quillon_test::SavedWorkerSettings saved;
    quillon_test::EveryFailureAtOnce();
    const auto pService = StartService("service.crt", GetParam().clients);
    GetParam().trust();
    const auto run =
        quillon_test::JudgeThroughComponent(pService->CheckUrl(), {GOOD_LINE, BAD_LINE}, DEADLINE);
    // The verdicts stand in the order of the lines. The extra parentheses keep the macro from
    // taking the comma inside the braces as the end of its argument.
    EXPECT_EQ(run.verdicts, (std::vector<ChatFilterMessage::FilterResult>{
                                ChatFilterMessage::FR_Good, ChatFilterMessage::FR_Bad}));
    // The closing quote is part of the text, so the whole address has to match, and a count of 1
    // means the service was announced once for both lines.
    EXPECT_EQ(Occurrences(run.strPrinted, "Chat filter available - '" + pService->CheckUrl() + "'"),
              1u);
    EXPECT_EQ(Occurrences(run.strPrinted, "Curl error"), 0u) << run.strPrinted;
}

INSTANTIATE_TEST_SUITE_P(
    Https, TrustedService,
    testing::Values(
        TrustCase{"CaFile", [] { ChatFilterThread::m_strCaFile = Certificates::Path("ca.crt"); },
                  Clients::Any},
        TrustCase{"CaDirectory",
                  [] { ChatFilterThread::m_strCaDirectory = Certificates::Path("ca-directory"); },
                  Clients::Any},
        TrustCase{"CaInMemory",
                  [] { ChatFilterThread::m_strCaPem = FileText(Certificates::Path("ca.crt")); },
                  Clients::Any},
        TrustCase{"ClientCertificateTheServiceRequires",
                  [] {
                      // The CA is still needed: the client certificate proves the component to the
                      // service, while this lets the component check the service.
                      ChatFilterThread::m_strCaFile = Certificates::Path("ca.crt");
                      ChatFilterThread::m_strClientCertificateFile =
                          Certificates::Path("client.crt");
                      ChatFilterThread::m_strClientKeyFile = Certificates::Path("client.key");
                  },
                  Clients::WithCertificate},
        TrustCase{"Http1Only",
                  [] {
                      ChatFilterThread::m_strCaFile = Certificates::Path("ca.crt");
                      ChatFilterThread::m_eHttpVersion = ChatFilterThread::HttpVersion::Http1Only;
                  },
                  Clients::Any}),
    [](const testing::TestParamInfo<TrustCase>& info) { return info.param.szName; });

// An environment variable set, or unset, for as long as it lives.
class ScopedEnvironment {
public:
    // A null szValue unsets the variable. szName is kept as a pointer and must outlive the object;
    // the callers pass literals.
    ScopedEnvironment(const char* szName, const char* szValue) : m_szName(szName) {
        const char* szSaved = getenv(szName);
        // Kept apart from the text, because a variable set to nothing and one not set at all must
        // be restored differently. The text is copied, since the pointer from getenv may not
        // survive the setenv below.
        m_bWasSet = szSaved != nullptr;
        m_strSaved = m_bWasSet ? szSaved : "";
        if (szValue != nullptr) {
            setenv(szName, szValue, 1);
        } else {
            unsetenv(szName);
        }
    }
    // Restores what the constructor found, whatever happened since, so a plain setenv made during
    // its lifetime is undone too. ReplacedTrust relies on this.
    ~ScopedEnvironment() {
        if (m_bWasSet) {
            setenv(m_szName, m_strSaved.c_str(), 1);
        } else {
            unsetenv(m_szName);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_szName;
    bool m_bWasSet;
    std::string m_strSaved;
};

// With none of the trust settings, the system's store is found as curl finds
// it: CURL_CA_BUNDLE first, else SSL_CERT_DIR and SSL_CERT_FILE.
TEST(HttpsSystemStore, IsFoundAsCurlFindsIt) {
    const quillon_test::SavedWorkerSettings saved;
    quillon_test::EveryFailureAtOnce();
    // Started before the variables change, so the service process inherits the environment as it
    // was.
    const auto pService = StartService("service.crt");
    const std::string strCa = Certificates::Path("ca.crt");
    const std::string strCaDirectory = Certificates::Path("ca-directory");
    const std::string strOtherCa = Certificates::Path("stranger-ca.crt");
    // A null pointer leaves that variable unset for the row.
    struct Environment {
        const char* szBundle;
        const char* szDirectory;
        const char* szFile;
        ChatFilterMessage::FilterResult eVerdict;
    };
    // Row 1 has the right CA in the file alone. In row 2 the file holds the stranger's CA, yet the
    // directory beside it is searched as well. In row 3 the bundle has the right CA and the file's
    // wrong one does not matter. In row 4 the bundle has the wrong CA, and the right ones in the
    // directory and the file do not help, so the line keeps waiting.
    const Environment environments[] = {
        {nullptr, nullptr, strCa.c_str(), ChatFilterMessage::FR_Good},
        {nullptr, strCaDirectory.c_str(), strOtherCa.c_str(), ChatFilterMessage::FR_Good},
        {strCa.c_str(), nullptr, strOtherCa.c_str(), ChatFilterMessage::FR_Good},
        {strOtherCa.c_str(), strCaDirectory.c_str(), strCa.c_str(), ChatFilterMessage::FR_Waiting},
    };
    for (const Environment& environment : environments) {
        // These three come before the console, so the variables are set when its filter is made
        // and stay set until it is gone. Each row then starts again from the original environment.
        const ScopedEnvironment bundle("CURL_CA_BUNDLE", environment.szBundle);
        const ScopedEnvironment directory("SSL_CERT_DIR", environment.szDirectory);
        const ScopedEnvironment file("SSL_CERT_FILE", environment.szFile);
        ChatFilterThread::m_ChatFilterAddress = pService->CheckUrl();
        ConsoleReadingFilter console;
        ChatFilterMessage* pMsg = quillon_test::NewMessage(GOOD_LINE);
        console.Filter().AddMessage(pMsg);
        // A refused service leaves the line waiting, so the second failed probe has to end the
        // loop as well; otherwise row 4 would run into the deadline.
        EXPECT_TRUE(console.UpdateUntil([&] {
            return pMsg->m_Result != ChatFilterMessage::FR_Waiting ||
                   Occurrences(console.Printed(), "CURL: Cannot connect") >= 2;
        }));
        // In the refused case the line is still queued, so the queues are emptied before the test
        // gives up its own reference.
        quillon_test::DrainQueues(console.Filter());
        EXPECT_EQ(pMsg->m_Result, environment.eVerdict)
            << (environment.szBundle != nullptr ? environment.szBundle : "-") << " "
            << (environment.szDirectory != nullptr ? environment.szDirectory : "-");
        pMsg->Release();
    }
}

struct OneLine {
    // FR_Waiting while the probes keep failing.
    ChatFilterMessage::FilterResult eVerdict;
    std::string strPrinted;
};

// Makes a new filter on every call, because the trust store is read when a filter is made. It
// leaves the address changed, so the caller must hold the saved settings.
OneLine JudgeOneLine(const std::string& strAddress) {
    ChatFilterThread::m_ChatFilterAddress = strAddress;
    ConsoleReadingFilter console;
    ChatFilterMessage* pMsg = quillon_test::NewMessage(GOOD_LINE);
    console.Filter().AddMessage(pMsg);
    EXPECT_TRUE(console.UpdateUntil([&] {
        return pMsg->m_Result != ChatFilterMessage::FR_Waiting ||
               Occurrences(console.Printed(), "CURL: Cannot connect") >= 2;
    }));
    quillon_test::DrainQueues(console.Filter());
    // Both values are copied out first, as the message may be gone after Release.
    const OneLine line{pMsg->m_Result, console.Printed()};
    pMsg->Release();
    return line;
}

struct ReplacedTrustCase {
    const char* szName;
    // The store that trusts the service's CA: an environment variable, and
    // the file or directory it names; none when szVariable is null.
    const char* szVariable;
    const char* szStore;
    // The host's own trust, which names the stranger's CA.
    std::function<void()> trust;
};

// googletest finds this by its name and argument type; without it, a parameter would be printed as
// raw bytes.
void PrintTo(const ReplacedTrustCase& c, std::ostream* os) {
    *os << c.szName;
}

class ReplacedTrust : public testing::TestWithParam<ReplacedTrustCase> {};

// The host's trust replaces the store it is set over instead of adding to
// it: a service whose CA only that store holds is refused, and one whose CA
// the host's trust names is judged.
TEST_P(ReplacedTrust, RefusesTheServiceOnlyTheReplacedStoreTrusts) {
    const quillon_test::SavedWorkerSettings saved;
    quillon_test::EveryFailureAtOnce();
    const ReplacedTrustCase& c = GetParam();
    // Two services under different CAs: the replaced store vouches for this one, the host's own
    // trust for the other.
    const auto pService = StartService("service.crt");
    const auto pStrangersService = StartService("stranger.crt");
    const std::string strStore = c.szStore != nullptr ? Certificates::Path(c.szStore) : "";
    // All three are cleared first, so that nothing set on the machine can vouch for either
    // service.
    ScopedEnvironment bundle("CURL_CA_BUNDLE", nullptr);
    ScopedEnvironment directory("SSL_CERT_DIR", nullptr);
    ScopedEnvironment file("SSL_CERT_FILE", nullptr);
    if (c.szVariable != nullptr) {
        // A plain setenv is enough, since the guards above put the original values back.
        setenv(c.szVariable, strStore.c_str(), 1);
    }
    c.trust();
    const OneLine refused = JudgeOneLine(pService->CheckUrl());
    EXPECT_EQ(refused.eVerdict, ChatFilterMessage::FR_Waiting);
    // JudgeOneLine stops at the second failed probe, so 2 means that both failed for the lack of
    // an issuer and not for some other reason.
    EXPECT_EQ(Occurrences(refused.strPrinted, "unable to get local issuer certificate"), 2u)
        << refused.strPrinted;
    // The other half of the proof: the host's trust was really loaded. Without this, a filter that
    // refused every service would pass.
    EXPECT_EQ(JudgeOneLine(pStrangersService->CheckUrl()).eVerdict, ChatFilterMessage::FR_Good);
}

void TrustTheStrangersCaDirectory() {
    ChatFilterThread::m_strCaDirectory = Certificates::Path("stranger-ca-directory");
}

void TrustTheStrangersCaInMemory() {
    ChatFilterThread::m_strCaPem = FileText(Certificates::Path("stranger-ca.crt"));
}

INSTANTIATE_TEST_SUITE_P(
    Https, ReplacedTrust,
    testing::Values(ReplacedTrustCase{"CaDirectoryOverTheSystemBundle", "CURL_CA_BUNDLE", "ca.crt",
                                      TrustTheStrangersCaDirectory},
                    ReplacedTrustCase{"CaDirectoryOverTheSystemDirectory", "SSL_CERT_DIR",
                                      "ca-directory", TrustTheStrangersCaDirectory},
                    ReplacedTrustCase{"CaInMemoryOverTheSystemBundle", "CURL_CA_BUNDLE", "ca.crt",
                                      TrustTheStrangersCaInMemory},
                    ReplacedTrustCase{"CaInMemoryOverTheSystemDirectory", "SSL_CERT_DIR",
                                      "ca-directory", TrustTheStrangersCaInMemory},
                    ReplacedTrustCase{"CaInMemoryOverTheCaFile", nullptr, nullptr,
                                      [] {
                                          // Both are the host's own settings here and no variable
                                          // is involved: the CA in memory wins over the file that
                                          // would have vouched for the service.
                                          ChatFilterThread::m_strCaFile =
                                              Certificates::Path("ca.crt");
                                          TrustTheStrangersCaInMemory();
                                      }},
                    ReplacedTrustCase{
                        "CaFileOverTheSystemDirectory", "SSL_CERT_DIR", "ca-directory",
                        [] {
                            ChatFilterThread::m_strCaFile = Certificates::Path("stranger-ca.crt");
                        }}),
    [](const testing::TestParamInfo<ReplacedTrustCase>& info) { return info.param.szName; });

struct UntrustedCase {
    const char* szName;
    const char* szCertificate;
    Clients clients;
    // The generic reason, and what libcurl found, which follows it.
    const char* szReason;
    const char* szDetail;
    // Over TLS 1.3 a client learns that its certificate was wanted only after
    // its handshake: the request may meet the closed connection first, and
    // what the system says then varies ("" takes any detail).
    const char* szOtherReason = nullptr;
    // Cases that leave the other reason out get null for both, and SaysWhy then skips that pair.
    const char* szOtherDetail = nullptr;
};

// The reason and the detail (or the other ones), on one line that starts as given.
bool SaysWhy(const std::string& strPrinted, const std::string& strStart, const UntrustedCase& c) {
    // rfind with position 0 matches at the start of the line and nowhere else; the detail may
    // stand anywhere in it. For an expired certificate the line must begin with the start,
    // PEER_NOT_OK and a colon, and hold "certificate has expired" somewhere. The null test comes
    // first because neither adding a null pointer to a string nor searching for one is allowed.
    const auto says = [&](const std::string& strLine, const char* szReason, const char* szDetail) {
        return szReason != nullptr && strLine.rfind(strStart + szReason + ": ", 0) == 0 &&
               strLine.find(szDetail) != std::string::npos;
    };
    std::istringstream lines(strPrinted);
    std::string strLine;
    while (std::getline(lines, strLine)) {
        // Console lines end in "\n\r".
        if (!strLine.empty() && strLine.front() == '\r') {
            // getline splits at the "\n", which leaves the "\r" at the front of the next line. If
            // it stayed there, no line but the first could match from its start.
            strLine.erase(0, 1);
        }
        if (says(strLine, c.szReason, c.szDetail) ||
            says(strLine, c.szOtherReason, c.szOtherDetail)) {
            return true;
        }
    }
    return false;
}

class UntrustedService : public testing::TestWithParam<UntrustedCase> {};

// The probe says why it fails and the line waits; a line sent after the
// service was found available comes back as an Error with the same reason.
TEST_P(UntrustedService, ProbeAndLineSayWhy) {
    const quillon_test::SavedWorkerSettings saved;
    quillon_test::EveryFailureAtOnce();
    ChatFilterThread::m_strCaFile = Certificates::Path("ca.crt");
    const UntrustedCase& c = GetParam();
    const auto pUntrusted = StartService(c.szCertificate, c.clients);
    const auto pTrusted = StartService("service.crt");

    {
        // This block ends the first filter before the second one is made, so the two never share
        // the redirected output.
        ChatFilterThread::m_ChatFilterAddress = pUntrusted->CheckUrl();
        ConsoleReadingFilter console;
        ChatFilterMessage* pMsg = quillon_test::NewMessage(GOOD_LINE);
        console.Filter().AddMessage(pMsg);
        const std::string strProbeLine =
            "CURL: Cannot connect to chat filter " + pUntrusted->CheckUrl() + " (";
        // Two failures show that the probe is repeated after it fails, and that the reason is
        // printed with the address it tried.
        EXPECT_TRUE(console.UpdateUntilPrinted(strProbeLine, 2));
        EXPECT_TRUE(SaysWhy(console.Printed(), strProbeLine, c)) << console.Printed();
        // The failed probe's connection is closed, and the next probe starts
        // with the next Update.
        EXPECT_EQ(console.Filter().TakeSnapshot().m_nOpenConnections, 0);
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Waiting);
        quillon_test::DrainQueues(console.Filter());
        pMsg->Release();
    }

    // The probe goes to the trusted service so that the filter starts sending lines. The address
    // is switched after that, and the line is the first request to meet the untrusted service.
    ChatFilterThread::m_ChatFilterAddress = pTrusted->CheckUrl();
    ConsoleReadingFilter console;
    // ASSERT may leave the test here because no message has been made yet that would need
    // releasing.
    ASSERT_TRUE(console.UpdateUntilPrinted("Chat filter available")) << console.Printed();
    ChatFilterThread::m_ChatFilterAddress = pUntrusted->CheckUrl();
    ChatFilterMessage* pMsg = quillon_test::NewMessage(GOOD_LINE);
    console.Filter().AddMessage(pMsg);
    EXPECT_TRUE(
        console.UpdateUntil([&] { return pMsg->m_Result != ChatFilterMessage::FR_Waiting; }));
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    EXPECT_TRUE(SaysWhy(console.Printed(), "Curl error processing the filter request! ('", c))
        << console.Printed();
    // The tail of the same report: it quotes the line that failed, and a count of 1 shows that it
    // was reported once.
    EXPECT_EQ(Occurrences(console.Printed(), std::string("') - '") + GOOD_LINE + "'.\n\r"), 1u);
    pMsg->Release();
}

// This and the details below are worded by libcurl and its TLS library, so another version of
// either may call for new texts.
const char* const PEER_NOT_OK = "SSL peer certificate or SSH remote key was not OK";

// In the first three cases the service's certificate is at fault. In the last one that certificate
// is fine and the service refuses the client, so the error is about the connection and not about
// the peer's certificate.
INSTANTIATE_TEST_SUITE_P(
    Https, UntrustedService,
    testing::Values(
        UntrustedCase{"UnknownIssuer", "stranger.crt", Clients::Any, PEER_NOT_OK,
                      "SSL certificate problem: unable to get local issuer certificate"},
        UntrustedCase{"WrongHostName", "wrong-host.crt", Clients::Any, PEER_NOT_OK,
                      "SSL: no alternative certificate subject name matches target host name "
                      "'127.0.0.1'"},
        UntrustedCase{"Expired", "expired.crt", Clients::Any, PEER_NOT_OK,
                      "SSL certificate problem: certificate has expired"},
        UntrustedCase{"ClientCertificateMissing", "service.crt", Clients::WithCertificate,
                      "Failure when receiving data from the peer", "alert certificate required",
                      "Failed sending data to the peer", ""}),
    [](const testing::TestParamInfo<UntrustedCase>& info) { return info.param.szName; });

// The trust store is read when the filter is made: a CA file gone by the
// first Update no longer matters, and the service is still trusted.
TEST(HttpsTrustStore, IsReadWhenTheFilterIsMadeNotInTheFirstUpdate) {
    const quillon_test::SavedWorkerSettings saved;
    const auto pService = StartService("service.crt");
    quillon_test::TemporaryDirectory directory;
    const std::string strCaFile = directory.Path() + "/ca.crt";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the filter reads it.
    std::ofstream(strCaFile, std::ios::binary) << FileText(Certificates::Path("ca.crt"));
    ChatFilterThread::m_strCaFile = strCaFile;
    ChatFilterThread::m_ChatFilterAddress = pService->CheckUrl();
    ConsoleReadingFilter console;
    // Must follow the making of the console and precede the first Update, since the time between
    // the two is what the test is about.
    ASSERT_EQ(std::remove(strCaFile.c_str()), 0);

    ChatFilterMessage* pMsg = quillon_test::NewMessage(GOOD_LINE);
    console.Filter().AddMessage(pMsg);
    EXPECT_TRUE(console.UpdateUntil([&] {
        return pMsg->m_Result != ChatFilterMessage::FR_Waiting;
    })) << console.Printed();
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << console.Printed();
    pMsg->Release();
}

// Over HTTP/1.1 a line of a burst that finds no idle connection needs one of
// its own; no Update opens more than its set-up time holds handshakes for.
// Every handshake is counted, and all but the probe's resume its session.
TEST(HttpsHandshakes, ABurstOpensItsConnectionsAFewAnUpdateAndCountsEveryHandshake) {
    constexpr size_t LINES = 24;
    const quillon_test::SavedWorkerSettings saved;
    const auto pService = StartService("service.crt");
    ChatFilterThread::m_strCaFile = Certificates::Path("ca.crt");
    ChatFilterThread::m_eHttpVersion = ChatFilterThread::HttpVersion::Http1Only;
    // As large as the burst, so that the set-up time below is the limit that spreads the
    // connections out.
    ChatFilterThread::m_nMinStartsPerCycle = LINES;
    // A 1,000 us set-up time holds no second 1,500 us handshake.
    ChatFilterThread::m_nMaxSetUpMicrosPerCycle = 1000;
    ChatFilterThread::m_ChatFilterAddress = pService->CheckUrl();
    ConsoleReadingFilter console;
    // The probe's handshake has to be over before the burst, as the session it leaves is what
    // later handshakes resume.
    ASSERT_TRUE(console.UpdateUntilPrinted("Chat filter available")) << console.Printed();
    std::vector<ChatFilterMessage*> lines;
    for (size_t i = 0; i < LINES; ++i) {
        lines.push_back(quillon_test::NewMessage("65:65:line " + std::to_string(i)));
        console.Filter().AddMessage(lines.back());
    }
    const ChatFilterThread& worker = *console.Filter().Worker();
    const auto allBack = [&] {
        return std::all_of(lines.begin(), lines.end(), [](const ChatFilterMessage* pMsg) {
            return pMsg->m_Result != ChatFilterMessage::FR_Waiting;
        });
    };
    // Sockets opened show in the Update that opens them; the count of
    // connections opened only once their transfers end.
    int64_t nMostOpenedInOneUpdate = 0;
    size_t nUpdates = 0;
    const auto giveUpAt = std::chrono::steady_clock::now() + DEADLINE;
    // UpdateUntil would not do here, because the sockets have to be counted on both sides of every
    // Update.
    while (!allBack() && std::chrono::steady_clock::now() < giveUpAt) {
        const int64_t nOpen = worker.CountResources().m_nOpenSockets;
        console.Filter().Update();
        ++nUpdates;
        // Going from 1 open socket to 2 gives 1. An Update that just closes sockets gives a
        // negative number, which the starting value of 0 outweighs.
        nMostOpenedInOneUpdate =
            std::max(nMostOpenedInOneUpdate, worker.CountResources().m_nOpenSockets - nOpen);
    }
    EXPECT_TRUE(allBack()) << console.Printed();
    // EXPECT, not ASSERT, from here on, so that a failure still reaches the releases at the end.
    for (ChatFilterMessage* pMsg : lines) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << pMsg->m_strText;
    }
    // On loopback one step may carry a line after another on the same
    // connection, so a burst may need no new connection at all.
    EXPECT_LE(nMostOpenedInOneUpdate, 1) << "over " << nUpdates << " Updates";
    const ChatFilterThread::Snapshot snapshot = console.Filter().TakeSnapshot();
    // A connection has one handshake, either full or resumed, so the two counts must add up to the
    // connections opened. With the probe's connection and 5 more, that would be 1 full and 5
    // resumed.
    EXPECT_EQ(snapshot.m_nFullHandshakes + snapshot.m_nResumedHandshakes,
              worker.CountResources().m_nConnectionsOpened);
    EXPECT_EQ(snapshot.m_nFullHandshakes, 1u) << "the probe's; every other resumes its session";
    // After a missed deadline some lines may still be queued, so this comes before the releases.
    quillon_test::DrainQueues(console.Filter());
    for (ChatFilterMessage* pMsg : lines) {
        pMsg->Release();
    }
}

}  // namespace
