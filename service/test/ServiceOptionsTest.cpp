/*
 * Checks the command-line parser: its defaults, the long and short spellings, and the exact
 * message for each refused command line. Every case goes through Parse, which builds an argv like
 * the one main receives and hands it to ParseOptions with a fresh ServiceOptions, so nothing
 * carries over between cases. Accepted command lines are checked field by field; refused ones are
 * rows of a parameterised suite.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ServiceOptions.h"

using quillon_service::ParseOptions;
using quillon_service::RequestLog;
using quillon_service::ServiceOptions;

namespace {

// Takes the arguments by value, because argv needs writable strings that live until ParseOptions
// returns.
bool Parse(std::vector<std::string> arguments, ServiceOptions& options, std::string& strError) {
    // Must come before any pointer is taken, since inserting at the front moves the strings.
    arguments.insert(arguments.begin(), "quillon-filter-service");
    std::vector<char*> argv;
    for (std::string& strArgument : arguments) {
        argv.push_back(&strArgument[0]);
    }
    // argv ends with a null pointer that argc does not count: for {"-q"} argc is 2 and argv holds
    // three pointers.
    argv.push_back(nullptr);
    return ParseOptions(static_cast<int>(arguments.size()), argv.data(), options, strError);
}

TEST(ServiceOptions, DefaultsToLoopbackOnItsOwnPortWithTheBuiltInList) {
    ServiceOptions options;
    std::string strError;
    ASSERT_TRUE(Parse({}, options, strError)) << strError;
    EXPECT_EQ(options.strListenAddress, "127.0.0.1");
    EXPECT_EQ(options.nPort, quillon_service::DEFAULT_PORT);
    EXPECT_GT(options.nPort, 1024);
    EXPECT_TRUE(options.strWordsPath.empty());
    // Shows that parsing replaced the 0 the struct starts with.
    EXPECT_EQ(options.nThreads, quillon_service::DefaultThreadCount());
    EXPECT_EQ(options.eLog, RequestLog::Normal);
    EXPECT_EQ(options.nIdleTimeoutSeconds, 75);
    EXPECT_EQ(options.nRequestsPerConnection, 1000);
    EXPECT_TRUE(options.bResumeSessions);
    EXPECT_FALSE(options.bHelp);
}

TEST(ServiceOptions, NoSessionResumptionTurnsResumptionOffOverHttps) {
    ServiceOptions options;
    std::string strError;
    // The certificate and key are required here; the option alone is refused, as a row at the end
    // shows.
    ASSERT_TRUE(Parse({"--certificate", "s.crt", "--key", "s.key", "--no-session-resumption"},
                      options, strError))
        << strError;
    EXPECT_FALSE(options.bResumeSessions);
}

TEST(ServiceOptions, TakesLongAndShortForms) {
    // The same settings as separate values, as "--name=value" and in short form. The second line
    // gives --quiet before --verbose and still expects Verbose, so the later option wins.
    const std::vector<std::vector<std::string>> commandLines = {
        {"--listen", "::1", "--port", "0", "--words", "list.txt", "--threads", "3", "--verbose",
         "--certificate", "s.crt", "--key", "s.key", "--client-ca", "ca.crt", "--idle-timeout", "5",
         "--requests-per-connection", "0"},
        {"--listen=::1", "--port=0", "--words=list.txt", "--threads=3", "--quiet", "--verbose",
         "--certificate=s.crt", "--key=s.key", "--client-ca=ca.crt", "--idle-timeout=5",
         "--requests-per-connection=0"},
        {"-l", "::1", "-p", "0", "-w", "list.txt", "-t", "3", "-v", "-c", "s.crt", "-k", "s.key",
         "-C", "ca.crt", "-i", "5", "-r", "0"}};
    for (const auto& commandLine : commandLines) {
        ServiceOptions options;
        std::string strError;
        ASSERT_TRUE(Parse(commandLine, options, strError)) << strError;
        EXPECT_EQ(options.strListenAddress, "::1");
        // 0 is the lowest port accepted, and it differs from the default, so a value that was
        // ignored would show.
        EXPECT_EQ(options.nPort, 0);
        EXPECT_EQ(options.strWordsPath, "list.txt");
        EXPECT_EQ(options.nThreads, 3u);
        EXPECT_EQ(options.eLog, RequestLog::Verbose);
        EXPECT_EQ(options.strCertificatePath, "s.crt");
        EXPECT_EQ(options.strKeyPath, "s.key");
        EXPECT_EQ(options.strClientCaPath, "ca.crt");
        EXPECT_EQ(options.nIdleTimeoutSeconds, 5);
        EXPECT_EQ(options.nRequestsPerConnection, 0);
    }
}

TEST(ServiceOptions, QuietAndHelp) {
    ServiceOptions options;
    std::string strError;
    // Help is a successful parse, not an error, and the option given before it still takes effect.
    ASSERT_TRUE(Parse({"-q", "--help"}, options, strError)) << strError;
    EXPECT_EQ(options.eLog, RequestLog::Quiet);
    EXPECT_TRUE(options.bHelp);
}

struct BadCommandLine {
    std::vector<std::string> arguments;
    std::string strError;
};

// Names a failing case by its arguments; it must share the namespace of BadCommandLine for
// GoogleTest to find it.
void PrintTo(const BadCommandLine& c, std::ostream* os) {
    *os << testing::PrintToString(c.arguments);
}

class BadOptions : public testing::TestWithParam<BadCommandLine> {};

TEST_P(BadOptions, AreRefusedWithAReason) {
    ServiceOptions options;
    std::string strError;
    EXPECT_FALSE(Parse(GetParam().arguments, options, strError));
    // The whole text is compared, so rewording a message in the parser means changing its row
    // below.
    EXPECT_EQ(strError, GetParam().strError);
}

// 65536 lies one above the range, and "80x" checks that a number with trailing characters is
// refused rather than read as 80. The "-1" rows show that whatever follows an option wanting a
// value is taken as that value, even with a leading dash. The certificate and the key are each
// tried alone, because either one without the other must fail.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadOptions,
    testing::Values(
        BadCommandLine{{"--port", "65536"}, "--port wants a number from 0 to 65535, not 65536"},
        BadCommandLine{{"--port", "80x"}, "--port wants a number from 0 to 65535, not 80x"},
        BadCommandLine{{"--port", "-1"}, "--port wants a number from 0 to 65535, not -1"},
        BadCommandLine{{"--threads", "0"}, "--threads wants a number from 1 to 1024, not 0"},
        BadCommandLine{{"--idle-timeout", "0"},
                       "--idle-timeout wants seconds from 1 to 86400, not 0"},
        BadCommandLine{{"--requests-per-connection", "-1"},
                       "--requests-per-connection wants a number from 0 to 1000000000, not -1"},
        BadCommandLine{{"--port"}, "--port wants a value"},
        BadCommandLine{{"--colour"}, "unknown option --colour"},
        BadCommandLine{{"-x"}, "unknown option -x"},
        BadCommandLine{{"words.txt"}, "unexpected argument words.txt"},
        BadCommandLine{{"--certificate", "s.crt"}, "--certificate and --key go together"},
        BadCommandLine{{"--key", "s.key"}, "--certificate and --key go together"},
        BadCommandLine{{"--client-ca", "ca.crt"}, "--client-ca wants --certificate and --key"},
        BadCommandLine{{"--no-session-resumption"},
                       "--no-session-resumption wants --certificate and --key"}));

}  // namespace
