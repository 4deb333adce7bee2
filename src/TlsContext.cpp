#include "TlsContext.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

namespace Korvane {

namespace {

bool LibcurlUsesOpenSsl() {
    static const bool bOpenSsl = [] {
        const curl_version_info_data* pVersion = curl_version_info(CURLVERSION_NOW);
        return pVersion != nullptr && pVersion->ssl_version != nullptr &&
               strncmp(pVersion->ssl_version, "OpenSSL/", 8) == 0;
    }();
    return bOpenSsl;
}

// Every certificate of the PEM text; false when it holds none or one is broken.
bool AddPemCertificates(X509_STORE* pStore, const std::string& strPem) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> pBio(
        BIO_new_mem_buf(strPem.data(), static_cast<int>(strPem.size())), BIO_free);
    if (pBio == nullptr) {
        return false;
    }
    STACK_OF(X509_INFO)* pInfos = PEM_X509_INFO_read_bio(pBio.get(), nullptr, nullptr, nullptr);
    if (pInfos == nullptr) {
        return false;
    }
    int nAdded = 0;
    bool bAllTaken = true;
    for (int i = 0; i < sk_X509_INFO_num(pInfos); ++i) {
        const X509_INFO* pInfo = sk_X509_INFO_value(pInfos, i);
        if (pInfo->x509 != nullptr) {
            bAllTaken = bAllTaken && X509_STORE_add_cert(pStore, pInfo->x509) == 1;
            ++nAdded;
        }
        if (pInfo->crl != nullptr) {
            bAllTaken = bAllTaken && X509_STORE_add_crl(pStore, pInfo->crl) == 1;
        }
    }
    sk_X509_INFO_pop_free(pInfos, X509_INFO_free);
    return bAllTaken && nAdded > 0;
}

// The flags libcurl sets on a store it reads itself: the trusted store's
// issuers first, and a trusted intermediate enough.
X509_STORE* NewStore(const TlsContext::Trust& trust) {
    X509_STORE* pStore = X509_STORE_new();
    if (pStore == nullptr) {
        return nullptr;
    }
    const bool bLoaded =
        (trust.m_strCaPem.empty()
             ? trust.m_strCaFile.empty() || X509_STORE_load_file(pStore, trust.m_strCaFile.c_str())
             : AddPemCertificates(pStore, trust.m_strCaPem)) &&
        (trust.m_strCaDirectory.empty() ||
         X509_STORE_load_path(pStore, trust.m_strCaDirectory.c_str()));
    if (!bLoaded) {
        X509_STORE_free(pStore);
        return nullptr;
    }
    X509_STORE_set_flags(pStore, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return pStore;
}

// Where a context keeps the callback libcurl stores its new sessions with.
int LibcurlsNewSessionIndex() {
    static const int nIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return nIndex;
}

using NewSessionCallback = int (*)(SSL*, SSL_SESSION*);

// libcurl keeps a copy, which this connection's close cannot spend. A copy
// libcurl did not keep is freed; the connection's own goes on as OpenSSL has it.
int GiveLibcurlACopy(SSL* pSsl, SSL_SESSION* pSession) {
    const auto pLibcurls = reinterpret_cast<NewSessionCallback>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(pSsl), LibcurlsNewSessionIndex()));
    SSL_SESSION* pCopy = SSL_SESSION_dup(pSession);
    if (pCopy == nullptr) {
        return pLibcurls(pSsl, pSession);
    }
    if (pLibcurls(pSsl, pCopy) == 0) {
        SSL_SESSION_free(pCopy);
    }
    return 0;
}

// Before the first message of a handshake: the connection resumes a copy of
// the session libcurl gave it, so that spending it spends the copy alone.
void ResumeACopy(const SSL* pConstSsl, int nWhere, int /*nResult*/) {
    SSL* pSsl = const_cast<SSL*>(pConstSsl);
    if ((nWhere & SSL_CB_HANDSHAKE_START) == 0 || !SSL_in_before(pSsl)) {
        return;
    }
    SSL_SESSION* pSession = SSL_get_session(pSsl);
    if (pSession == nullptr || SSL_SESSION_is_resumable(pSession) != 1) {
        return;
    }
    SSL_SESSION* pCopy = SSL_SESSION_dup(pSession);
    if (pCopy != nullptr) {
        SSL_set_session(pSsl, pCopy);
        SSL_SESSION_free(pCopy);
    }
}

}  // namespace

TlsContext::~TlsContext() {
    X509_STORE_free(m_pStore);
}

void TlsContext::Follow(std::string_view caFile, std::string_view caDirectory,
                        std::string_view caPem) {
    if (m_bFollowed && caFile == m_Trust.m_strCaFile && caDirectory == m_Trust.m_strCaDirectory &&
        caPem == m_Trust.m_strCaPem) {
        return;
    }
    m_Trust.m_strCaFile = caFile;
    m_Trust.m_strCaDirectory = caDirectory;
    m_Trust.m_strCaPem = caPem;
    m_bFollowed = true;
    X509_STORE_free(m_pStore);
    m_pStore = LibcurlUsesOpenSsl() ? NewStore(m_Trust) : nullptr;
}

bool TlsContext::PrepareContextsOf(CURL* pCurlE) const {
    if (!LibcurlUsesOpenSsl()) {
        return true;
    }
    const bool bStoreGiven =
        m_pStore == nullptr || (curl_easy_setopt(pCurlE, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                                curl_easy_setopt(pCurlE, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                                curl_easy_setopt(pCurlE, CURLOPT_CAINFO_BLOB, nullptr) == CURLE_OK);
    return bStoreGiven &&
           curl_easy_setopt(pCurlE, CURLOPT_SSL_CTX_FUNCTION, PrepareContext) == CURLE_OK &&
           curl_easy_setopt(pCurlE, CURLOPT_SSL_CTX_DATA, m_pStore) == CURLE_OK;
}

// libcurl has set up the context's session cache by now; a context holds the
// store as long as it needs it.
CURLcode TlsContext::PrepareContext(CURL* /*pCurlE*/, void* pSslContext, void* pStore) {
    SSL_CTX* pContext = static_cast<SSL_CTX*>(pSslContext);
    if (pStore != nullptr) {
        SSL_CTX_set1_cert_store(pContext, static_cast<X509_STORE*>(pStore));
    }
    const NewSessionCallback pLibcurls = SSL_CTX_sess_get_new_cb(pContext);
    if (pLibcurls != nullptr && LibcurlsNewSessionIndex() >= 0 &&
        SSL_CTX_set_ex_data(pContext, LibcurlsNewSessionIndex(),
                            reinterpret_cast<void*>(pLibcurls)) == 1) {
        SSL_CTX_sess_set_new_cb(pContext, GiveLibcurlACopy);
        SSL_CTX_set_info_callback(pContext, ResumeACopy);
    }
    return CURLE_OK;
}

bool TlsContext::Resumed(CURL* pCurlE, bool& bResumed) {
    curl_tlssessioninfo* pSession = nullptr;
    if (curl_easy_getinfo(pCurlE, CURLINFO_TLS_SSL_PTR, &pSession) != CURLE_OK ||
        pSession == nullptr || pSession->backend != CURLSSLBACKEND_OPENSSL ||
        pSession->internals == nullptr) {
        return false;
    }
    bResumed = SSL_session_reused(static_cast<SSL*>(pSession->internals)) == 1;
    return true;
}

}  // namespace Korvane
