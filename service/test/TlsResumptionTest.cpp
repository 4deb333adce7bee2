// The server over https against a small OpenSSL client that keeps the session
// of its first connection and offers it on the next, over TLS 1.2 and 1.3.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "FilterServer.h"
#include "WordList.h"

using quillon_service::FilterServer;
using quillon_service::TlsFiles;
using quillon_service::WordList;

namespace {

// Turns an OpenSSL free function into a deleter type. The function is part of the type, so the
// pointers below need no deleter argument and cannot be paired with the wrong one at run time.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using ContextPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using SessionPtr = std::unique_ptr<SSL_SESSION, Freer<SSL_SESSION, SSL_SESSION_free>>;

// A self-signed certificate and its key, written as PEM into a directory of
// the test's own, removed with it.
class CertificateFiles {
public:
    CertificateFiles() {
        char szTemplate[] = "/tmp/quillon-tls-XXXXXX";
        const char* szDirectory = mkdtemp(szTemplate);
        EXPECT_NE(szDirectory, nullptr);
        m_strDirectory = szDirectory != nullptr ? szDirectory : "";
        const KeyPtr pKey(EVP_EC_gen("P-256"));
        const CertificatePtr pCertificate(X509_new());
        // The version field counts from 0, so 2 means X.509 version 3.
        X509_set_version(pCertificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(pCertificate.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(pCertificate.get()), 0);
        // Valid from now for 86400 seconds, one day.
        X509_gmtime_adj(X509_getm_notAfter(pCertificate.get()), 86400);
        X509_set_pubkey(pCertificate.get(), pKey.get());
        // This points into the certificate, so the entry is added in place and the name must not
        // be freed here.
        X509_NAME* pName = X509_get_subject_name(pCertificate.get());
        X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject being the same name, signed with its own key, makes it self-signed.
        // Signing comes last because the signature covers the fields set above.
        X509_set_issuer_name(pCertificate.get(), pName);
        EXPECT_GT(X509_sign(pCertificate.get(), pKey.get(), EVP_sha256()), 0);
        FILE* pKeyFile = fopen(KeyPath().c_str(), "w");
        FILE* pCertificateFile = fopen(CertificatePath().c_str(), "w");
        EXPECT_TRUE(pKeyFile != nullptr && pCertificateFile != nullptr);
        if (pKeyFile != nullptr && pCertificateFile != nullptr) {
            PEM_write_PrivateKey(pKeyFile, pKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
            PEM_write_X509(pCertificateFile, pCertificate.get());
        }
        // Closing flushes the PEM text to disk before a server reads it, and also covers the case
        // where only one file could be opened.
        for (FILE* pFile : {pKeyFile, pCertificateFile}) {
            if (pFile != nullptr) {
                fclose(pFile);
            }
        }
    }
    ~CertificateFiles() {
        // The overload with an error code does not throw when removal fails, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(m_strDirectory, ignored);
    }
    CertificateFiles(const CertificateFiles&) = delete;
    CertificateFiles& operator=(const CertificateFiles&) = delete;

    std::string CertificatePath() const { return m_strDirectory + "/service.crt"; }
    std::string KeyPath() const { return m_strDirectory + "/service.key"; }

private:
    std::string m_strDirectory;
};

// The list's only word never occurs in the "hello" that the client asks about, so each verdict
// expected is 0.
WordList DefaultList() {
    WordList list;
    std::string strError;
    EXPECT_TRUE(WordList::Parse("darn\n", list, strError)) << strError;
    return list;
}

// The server over https on 127.0.0.1, any free port, serving on a thread of its own.
class RunningHttpsServer {
public:
    explicit RunningHttpsServer(bool bResumeSessions)
        : m_Words(DefaultList()),
          m_Server(m_Words, 2, false,
                   TlsFiles{m_Files.CertificatePath(), m_Files.KeyPath(), "", bResumeSessions}) {
        std::string strError;
        const bool bBound = m_Server.Bind("127.0.0.1", 0, strError);
        EXPECT_TRUE(bBound) << strError;
        // Without a bound port no thread starts, and Stop then finds nothing to join.
        if (bBound) {
            m_Thread = std::thread([this] { m_Server.Serve(); });
        }
    }
    ~RunningHttpsServer() { Stop(); }
    RunningHttpsServer(const RunningHttpsServer&) = delete;
    RunningHttpsServer& operator=(const RunningHttpsServer&) = delete;

    // Ends Serve and waits for its thread. After the join the thread is no longer joinable, so the
    // destructor's call does nothing when a test has already stopped the server. The server object
    // stays alive, so its counters can still be read.
    void Stop() {
        if (m_Thread.joinable()) {
            m_Server.Stop();
            m_Thread.join();
        }
    }
    FilterServer& Server() { return m_Server; }

private:
    // The order matters: members are built as declared, and the server's initializer needs the
    // certificate paths and the word list. Destruction runs the other way, so the files go after
    // the server.
    CertificateFiles m_Files;
    WordList m_Words;
    FilterServer m_Server;
    std::thread m_Thread;
};

// A server that never answers fails the test instead of holding it.
constexpr timeval RECEIVE_TIMEOUT{10, 0};

int ConnectTo(int nPort) {
    const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket >= 0) {
        // OpenSSL reads through this socket, so the limit covers the handshake as well as the
        // answer.
        setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &RECEIVE_TIMEOUT, sizeof(RECEIVE_TIMEOUT));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (nSocket >= 0 &&
        connect(nSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(nSocket);
        return -1;
    }
    return nSocket;
}

// One connection that offers pOffered (none on the first), asks for one
// verdict and reads the whole answer, which a TLS 1.3 ticket precedes. Its
// session, for the next connection; bResumed tells whether it was resumed.
SessionPtr CheckOnce(SSL_CTX* pContext, int nPort, SSL_SESSION* pOffered, bool& bResumed) {
    bResumed = false;
    const int nSocket = ConnectTo(nPort);
    EXPECT_GE(nSocket, 0);
    const SslPtr pSsl(SSL_new(pContext));
    SSL_set_fd(pSsl.get(), nSocket);
    if (pOffered != nullptr) {
        // Has to come before SSL_connect, since the session is offered in the client's first
        // handshake message.
        SSL_set_session(pSsl.get(), pOffered);
    }
    EXPECT_EQ(SSL_connect(pSsl.get()), 1);
    const std::string strRequest =
        "GET /check?text=hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(SSL_write(pSsl.get(), strRequest.data(), static_cast<int>(strRequest.size())),
              static_cast<int>(strRequest.size()));
    std::string strAnswer;
    char buffer[4096];
    int nRead;
    // "Connection: close" in the request makes the server end the connection, which ends this
    // loop.
    while ((nRead = SSL_read(pSsl.get(), buffer, sizeof(buffer))) > 0) {
        strAnswer.append(buffer, static_cast<size_t>(nRead));
    }
    EXPECT_NE(strAnswer.find("\"result-code\": 0"), std::string::npos) << strAnswer;
    bResumed = SSL_session_reused(pSsl.get()) == 1;
    // Taken only after reading, because a TLS 1.3 ticket arrives after the handshake and is
    // processed by SSL_read. The get1 call adds a reference, so the session outlives pSsl.
    SessionPtr pSession(SSL_get1_session(pSsl.get()));
    // Sent while the socket is still open. OpenSSL would otherwise treat the session as broken off
    // when pSsl is freed and not offer it again.
    SSL_shutdown(pSsl.get());
    // SSL_set_fd leaves the socket with the caller, so freeing pSsl does not close it.
    close(nSocket);
    return pSession;
}

struct Resumption {
    const char* szName;
    int nVersion;
    bool bServerResumes;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of its raw
// bytes.
void PrintTo(const Resumption& r, std::ostream* os) {
    *os << r.szName;
}

class Resumptions : public testing::TestWithParam<Resumption> {};

TEST_P(Resumptions, ASecondConnectionResumesTheFirstOnesSessionUnlessTurnedOff) {
    RunningHttpsServer server(GetParam().bServerResumes);
    const ContextPtr pContext(SSL_CTX_new(TLS_client_method()));
    // Minimum and maximum are the same, so the handshake either uses this version or fails.
    SSL_CTX_set_min_proto_version(pContext.get(), GetParam().nVersion);
    SSL_CTX_set_max_proto_version(pContext.get(), GetParam().nVersion);
    const int nPort = server.Server().Port();
    constexpr int CONNECTIONS = 3;
    SessionPtr pSession;
    int nResumed = 0;
    for (int nConnection = 0; nConnection < CONNECTIONS; ++nConnection) {
        bool bResumed = false;
        // Each connection offers the session the one before it returned; the first has none. The
        // old session is freed only by the assignment, after the call has used it.
        pSession = CheckOnce(pContext.get(), nPort, pSession.get(), bResumed);
        nResumed += bResumed ? 1 : 0;
    }
    // Stopped before the counters are read, so the serving thread has finished by then.
    server.Stop();
    // With resumption on, the first of 3 handshakes is full and the other 2 are resumed; turned
    // off, it is 3 full and 0 resumed. Client and server counts must agree.
    const int nExpectedResumed = GetParam().bServerResumes ? CONNECTIONS - 1 : 0;
    EXPECT_EQ(nResumed, nExpectedResumed);
    EXPECT_EQ(server.Server().ResumedHandshakes(), static_cast<uint64_t>(nExpectedResumed));
    EXPECT_EQ(server.Server().FullHandshakes(),
              static_cast<uint64_t>(CONNECTIONS - nExpectedResumed));
}

INSTANTIATE_TEST_SUITE_P(Versions, Resumptions,
                         testing::Values(Resumption{"Tls13", TLS1_3_VERSION, true},
                                         Resumption{"Tls12", TLS1_2_VERSION, true},
                                         Resumption{"Tls13TurnedOff", TLS1_3_VERSION, false},
                                         Resumption{"Tls12TurnedOff", TLS1_2_VERSION, false}),
                         [](const testing::TestParamInfo<Resumption>& info) {
                             return std::string(info.param.szName);
                         });

}  // namespace
