#ifndef QUILLON_TLS_CONTEXT_H
#define QUILLON_TLS_CONTEXT_H

#include <curl/curl.h>

#include <string>
#include <string_view>

struct x509_store_st;

namespace Korvane {

// What the transport gives each TLS connection's context, where libcurl's TLS
// is OpenSSL, the library this one links:
// - the trust store it verifies the service with, read from its files once
//   instead of in the step that opens the first connection; elsewhere
//   libcurl reads the files itself, as it would without this;
// - sessions that stay resumable. libcurl 7.88 keeps one session for the
//   service and hands that same object to every new connection, and OpenSSL
//   spends it when a TLS 1.3 handshake resumes it (its tickets are meant for
//   one use) or when a connection holding it closes without a TLS goodbye,
//   as after an HTTP/2 GOAWAY: every connection after made a full handshake.
//   So each connection resumes a copy of the session, and libcurl keeps a
//   copy of each new one.
class TlsContext {
public:
    // What libcurl would read: the in-memory bundle replaces the file; the
    // directory is looked up as certificates are needed.
    struct Trust {
        std::string m_strCaFile;
        std::string m_strCaDirectory;
        std::string m_strCaPem;
    };

    TlsContext() = default;
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Builds the store for this trust when it differs from the last, so that
    // a cycle whose trust did not change copies nothing; a store that cannot
    // be built (a file missing, no memory) is left to libcurl, which then
    // says why the connection fails.
    void Follow(std::string_view caFile, std::string_view caDirectory, std::string_view caPem);
    bool HasStore() const { return m_pStore != nullptr; }
    // Sets the easy handle to prepare its connections' contexts, and to
    // read the trust from the store instead of the files when there is one;
    // false when an option did not take.
    bool PrepareContextsOf(CURL* pCurlE) const;
    // Of the TLS connection the transfer has just opened: whether its
    // handshake resumed a session. False when it is not known.
    static bool Resumed(CURL* pCurlE, bool& bResumed);

private:
    static CURLcode PrepareContext(CURL* pCurlE, void* pSslContext, void* pStore);

    Trust m_Trust;
    bool m_bFollowed = false;
    x509_store_st* m_pStore = nullptr;
};

}  // namespace Korvane

#endif
