#include "HttpTransport.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <utility>

#include "NameLookup.h"

namespace Korvane {

namespace {

using Clock = HttpTransport::Clock;

// The streams an HTTP/2 service is taken to allow at once (RFC 9113 asks it
// to allow at least 100) until streams are seen on one of its connections;
// then the most seen, up to this. Too few only lets libcurl open connections
// it has no need of, and it opens none while one has a stream free.
constexpr long STREAMS_A_SERVICE_ALLOWS = 100;

// Answers are short; libcurl's default 16 kB receive buffer would be most of a
// transfer's memory.
constexpr long RECEIVE_BUFFER_BYTES = 4096;

// The headers quillon sends itself, or that frame the request: a host's header
// may not replace them.
constexpr const char* OWN_HEADER_NAMES[] = {"Host", "Accept", "Content-Length",
                                            "Transfer-Encoding"};

bool IsTokenCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenCharacter);
}

bool IsOwnHeaderName(const char* szLine, size_t nNameLength, const char* szOwn) {
    return nNameLength == strlen(szOwn) && strncasecmp(szLine, szOwn, nNameLength) == 0;
}

// Why the request id's header cannot carry ids; empty when it can.
std::string RequestIdHeaderRefusal(const std::string& strName) {
    const bool bOwn = std::any_of(
        std::begin(OWN_HEADER_NAMES), std::end(OWN_HEADER_NAMES),
        [&](const char* szOwn) { return IsOwnHeaderName(strName.c_str(), strName.size(), szOwn); });
    if (bOwn || !IsToken(strName) || strName.size() > HttpTransfer::MAX_REQUEST_ID_HEADER_NAME) {
        return "The request id header is not a header name of at most " +
               std::to_string(HttpTransfer::MAX_REQUEST_ID_HEADER_NAME) +
               " characters that quillon does not set otherwise, and is refused";
    }
    return std::string();
}

// Why a host's request header line cannot be sent; empty when it can. The
// value is never part of the reason: it may be a key. The request id's header
// is one quillon sets itself.
std::string RequestHeaderRefusal(const std::string& strLine, size_t nPosition,
                                 const std::string& strRequestIdHeader) {
    const std::string strWhich = "Request header " + std::to_string(nPosition);
    if (strLine.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return strWhich + " holds a CR, LF or NUL byte and is refused";
    }
    const size_t nColon = strLine.find(':');
    const size_t nValue =
        strLine.find_first_not_of(" \t", nColon == std::string::npos ? 0 : nColon + 1);
    if (nColon == std::string::npos || nValue == std::string::npos ||
        !IsToken(std::string_view(strLine).substr(0, nColon))) {
        return strWhich + " is not a 'Name: value' line and is refused";
    }
    for (const char* szOwn : OWN_HEADER_NAMES) {
        if (IsOwnHeaderName(strLine.c_str(), nColon, szOwn)) {
            return strWhich + " (" + szOwn + ") is one quillon sets itself and is refused";
        }
    }
    if (!strRequestIdHeader.empty() &&
        IsOwnHeaderName(strLine.c_str(), nColon, strRequestIdHeader.c_str())) {
        return strWhich + " (" + strRequestIdHeader + ") is one quillon sets itself and is refused";
    }
    return std::string();
}

// An environment variable's value, or "" when it is unset.
std::string Environment(const char* szName) {
    const char* szValue = getenv(szName);
    return szValue != nullptr ? szValue : "";
}

// One option of a transfer; false when libcurl had no memory for it. Every
// option here changes what the transfer does, so a handle that missed one is
// not used: without CURLOPT_PROXY "" it would follow http_proxy, for instance.
template <typename Value>
bool SetOption(CURL* pCurlE, CURLoption option, Value value) {
    return curl_easy_setopt(pCurlE, option, value) == CURLE_OK;
}

}  // namespace

// The bundle libcurl was built to read; "" when it has none.
std::string HttpTransport::LibcurlsCaFile() {
    std::string strFile;
    CURL* pCurlE = curl_easy_init();
    char* szFile = nullptr;
    if (pCurlE != nullptr && curl_easy_getinfo(pCurlE, CURLINFO_CAINFO, &szFile) == CURLE_OK &&
        szFile != nullptr) {
        strFile = szFile;
    }
    curl_easy_cleanup(pCurlE);
    return strFile;
}

bool HttpTransport::IsTls(const char* szAddress) {
    return strncasecmp(szAddress, "https:", 6) == 0;
}

// The system's CA store is found as curl finds it. The request ids' prefix
// tells this transport's requests from those of every other worker.
HttpTransport::HttpTransport()
    : m_pShare(curl_share_init()),
      m_nRequestIdPrefix((uint64_t{std::random_device()()} << 32) ^ std::random_device()()),
      m_pNameLookup(new NameLookup) {
    if (m_pShare != nullptr &&
        curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        curl_share_cleanup(m_pShare);
        m_pShare = nullptr;
    }
    m_strSystemCaFile = Environment("CURL_CA_BUNDLE");
    if (m_strSystemCaFile.empty()) {
        m_strSystemCaDirectory = Environment("SSL_CERT_DIR");
        m_strSystemCaFile = Environment("SSL_CERT_FILE");
    }
    if (m_strSystemCaFile.empty()) {
        m_strSystemCaFile = LibcurlsCaFile();
    }
}

HttpTransport::~HttpTransport() {
    // libcurl's documented order: every easy handle detached (the owner ended
    // its transfers), the multi handle freed, then the easy handles.
    curl_multi_cleanup(m_pCurlM);
    for (const std::unique_ptr<HttpTransfer>& pTransfer : m_SpareTransfers) {
        curl_easy_cleanup(pTransfer->m_pCurlE);
    }
    curl_share_cleanup(m_pShare);
}

void HttpTransport::Follow(const Settings& settings, const std::string& strAddress,
                           Clock::time_point now) {
    m_Settings = settings;
    m_bTlsService = IsTls(strAddress.c_str());
    PrepareTrust(settings, strAddress);
    m_NewConnections.Follow(settings.m_nMaxNewConnectionsPerSecond);
    if (m_pNameLookup->Follow(strAddress)) {
        m_NewConnections.Forget();
        m_bServiceMultiplexes = false;
        m_nMostStreamsOnAConnection = 0;
        m_bServiceEchoesIds = false;
        ++m_nAddressGeneration;
    }
    FollowRequestHeaders(settings.m_pRequestHeaders, settings.m_szRequestIdHeader);
    m_pNameLookup->Advance(now, m_Settings.m_nNameRefreshSeconds);
}

// The host's trust replaces the system's whole.
void HttpTransport::PrepareTrust(const Settings& settings, const std::string& strAddress) {
    if (!IsTls(strAddress.c_str())) {
        return;
    }
    if (HasHostTrust(settings)) {
        m_Tls.Follow(settings.m_szCaFile, settings.m_szCaDirectory, settings.m_CaPem);
    } else {
        m_Tls.Follow(m_strSystemCaFile, m_strSystemCaDirectory, std::string_view());
    }
}

bool HttpTransport::HasHostTrust(const Settings& settings) {
    return *settings.m_szCaFile != '\0' || *settings.m_szCaDirectory != '\0' ||
           !settings.m_CaPem.empty();
}

// The headers' list is made again only when the host changed them; a transfer
// in flight keeps the list it started with.
void HttpTransport::FollowRequestHeaders(const std::vector<std::string>* pHeaders,
                                         const char* szRequestIdHeader) {
    static const std::vector<std::string> NONE;
    const std::vector<std::string>& headers = pHeaders != nullptr ? *pHeaders : NONE;
    if (headers == m_RequestHeaderLines && m_strRequestIdHeader == szRequestIdHeader) {
        return;
    }
    m_pRequestHeaders.reset();
    m_RequestHeaderLines.clear();
    if (m_strRequestIdHeader != szRequestIdHeader) {
        // Whether the service echoes another header is not known yet.
        m_bServiceEchoesIds = false;
        m_strRequestIdHeader = szRequestIdHeader;
    }
    m_strSettingsRefusal =
        m_strRequestIdHeader.empty() ? std::string() : RequestIdHeaderRefusal(m_strRequestIdHeader);
    for (size_t i = 0; i < headers.size() && m_strSettingsRefusal.empty(); ++i) {
        m_strSettingsRefusal = RequestHeaderRefusal(headers[i], i + 1, m_strRequestIdHeader);
    }
    curl_slist* pList = nullptr;
    for (size_t i = 0; i < headers.size() && m_strSettingsRefusal.empty(); ++i) {
        curl_slist* pLonger = curl_slist_append(pList, headers[i].c_str());
        if (pLonger == nullptr) {
            curl_slist_free_all(pList);
            // Made again at the next poll cycle.
            m_strSettingsRefusal = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            return;
        }
        pList = pLonger;
    }
    // No list at all without host headers: transfers then share no count.
    if (m_strSettingsRefusal.empty() && pList != nullptr) {
        m_pRequestHeaders.reset(pList, curl_slist_free_all);
    }
    m_RequestHeaderLines = headers;
}

HttpTransport::Addresses HttpTransport::RequireAddresses(Clock::time_point since,
                                                         Clock::time_point now) {
    m_pNameLookup->Require(now);
    if (m_pNameLookup->HasAddresses()) {
        return Addresses::Known;
    }
    return m_pNameLookup->FailedSince(since) ? Addresses::Failed : Addresses::Pending;
}

HttpTransfer* HttpTransport::Take() {
    if (m_pCurlM == nullptr) {
        m_pCurlM = curl_multi_init();
        if (m_pCurlM == nullptr) {
            return nullptr;
        }
        ++m_nMultiHandlesMade;
        m_nConnectionsKept = 0;
        m_nStreamsPerConnection = 0;
        m_nHostConnections = 0;
        // A new multi handle has an empty cache: the addresses go to it again.
        m_nAddressesGiven = 0;
    }
    if (!m_SpareTransfers.empty()) {
        HttpTransfer* pTransfer = m_SpareTransfers.back().release();
        m_SpareTransfers.pop_back();
        return pTransfer;
    }
    auto pTransfer = std::make_unique<HttpTransfer>();
    pTransfer->m_pTransport = this;
    pTransfer->m_pCurlE = curl_easy_init();
    if (pTransfer->m_pCurlE == nullptr) {
        return nullptr;
    }
    if (!ConfigureEasyHandle(pTransfer->m_pCurlE)) {
        curl_easy_cleanup(pTransfer->m_pCurlE);
        return nullptr;
    }
    return pTransfer.release();
}

// Options every transfer shares, set once per easy handle; false when one did not take.
bool HttpTransport::ConfigureEasyHandle(CURL* pCurlE) {
    return
#if LIBCURL_VERSION_NUM >= 0x075500
        SetOption(pCurlE, CURLOPT_PROTOCOLS_STR, "http,https") &&
#else
        SetOption(pCurlE, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) &&
#endif
        (m_pShare == nullptr || SetOption(pCurlE, CURLOPT_SHARE, m_pShare)) &&
        SetOption(pCurlE, CURLOPT_NOPROGRESS, 1L) &&
        // Time limits without signals, so the host's signal handling is never touched.
        SetOption(pCurlE, CURLOPT_NOSIGNAL, 1L) &&
        // The configured address is the one asked: no proxy setting from the environment applies.
        SetOption(pCurlE, CURLOPT_PROXY, "") &&
        SetOption(pCurlE, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES) &&
        SetOption(pCurlE, CURLOPT_OPENSOCKETFUNCTION, OpenConnectionSocket) &&
        SetOption(pCurlE, CURLOPT_CLOSESOCKETFUNCTION, CloseConnectionSocket) &&
        SetOption(pCurlE, CURLOPT_CLOSESOCKETDATA, this) &&
        SetOption(pCurlE, CURLOPT_HEADERFUNCTION, ReceiveHeader) &&
        SetOption(pCurlE, CURLOPT_WRITEFUNCTION, ReceiveBody) &&
        SetOption(pCurlE, CURLOPT_PREREQFUNCTION, CheckConnectionBeforeRequest) &&
        SetOption(pCurlE, CURLOPT_MAXAGE_CONN, m_Settings.m_nMaxConnectionIdleSeconds) &&
        // Keep-alive probes find a peer that went away and keep NAT entries fresh
        // while a connection waits for the next line.
        SetOption(pCurlE, CURLOPT_TCP_KEEPALIVE, 1L) &&
        SetOption(pCurlE, CURLOPT_TCP_KEEPIDLE,
                  std::max(1L, m_Settings.m_nMaxConnectionIdleSeconds / 2)) &&
        SetOption(pCurlE, CURLOPT_TCP_KEEPINTVL, 5L);
}

// The looked-up addresses go to libcurl's cache with the first transfer after
// they changed; false when there was no memory for them.
bool HttpTransport::GiveAddressesToMulti(HttpTransfer& transfer) {
    if (!m_pNameLookup->Needed() || m_nAddressesGiven == m_pNameLookup->Generation()) {
        return true;
    }
    transfer.m_pResolveEntries = m_pNameLookup->NewResolveEntries();
    if (transfer.m_pResolveEntries == nullptr ||
        !SetOption(transfer.m_pCurlE, CURLOPT_RESOLVE, transfer.m_pResolveEntries)) {
        return false;
    }
    m_nAddressesGiven = m_pNameLookup->Generation();
    return true;
}

// Verification of the certificate and its host name stays on, as libcurl has
// it, with the store read once. Where it could not be, libcurl reads the
// trust itself; without the host's own trust, it reads the system's bundle
// without libcurl's default directory beside it, so that libcurl keeps the
// parsed store between connections instead of reading it for each.
bool HttpTransport::ConfigureTls(CURL* pCurlE) const {
    const Settings& settings = m_Settings;
    const bool bMultiplex = !settings.m_bHttp1Only;
    return (m_Tls.HasStore() || ConfigureTrustFiles(pCurlE)) && m_Tls.PrepareContextsOf(pCurlE) &&
           (*settings.m_szClientCertificateFile == '\0' ||
            SetOption(pCurlE, CURLOPT_SSLCERT, settings.m_szClientCertificateFile)) &&
           (*settings.m_szClientKeyFile == '\0' ||
            SetOption(pCurlE, CURLOPT_SSLKEY, settings.m_szClientKeyFile)) &&
           SetOption(pCurlE, CURLOPT_HTTP_VERSION,
                     bMultiplex ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                : static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
           // A burst's transfers wait for the first connection to tell whether
           // it multiplexes, instead of each opening one.
           SetOption(pCurlE, CURLOPT_PIPEWAIT, bMultiplex ? 1L : 0L);
}

bool HttpTransport::ConfigureTrustFiles(CURL* pCurlE) const {
    const Settings& settings = m_Settings;
    const bool bHostTrust = HasHostTrust(settings);
    const char* szCaFile = bHostTrust ? settings.m_szCaFile : m_strSystemCaFile.c_str();
    const char* szCaDirectory =
        bHostTrust ? settings.m_szCaDirectory : m_strSystemCaDirectory.c_str();
    curl_blob pem{const_cast<char*>(settings.m_CaPem.data()), settings.m_CaPem.size(),
                  CURL_BLOB_COPY};
    return SetOption(pCurlE, CURLOPT_CAINFO, *szCaFile != '\0' ? szCaFile : nullptr) &&
           SetOption(pCurlE, CURLOPT_CAPATH, *szCaDirectory != '\0' ? szCaDirectory : nullptr) &&
           (pem.len == 0 || SetOption(pCurlE, CURLOPT_CAINFO_BLOB, &pem));
}

// The host's headers, behind the request's id when there is one.
bool HttpTransport::SetRequestHeaders(HttpTransfer& transfer) {
    curl_slist* pHeaders = m_pRequestHeaders.get();
    if (!m_strRequestIdHeader.empty()) {
        NumberRequest(transfer);
        transfer.m_RequestIdNode.data = transfer.m_szRequestIdLine;
        transfer.m_RequestIdNode.next = pHeaders;
        pHeaders = &transfer.m_RequestIdNode;
    }
    return pHeaders == nullptr || SetOption(transfer.m_pCurlE, CURLOPT_HTTPHEADER, pHeaders);
}

// Gives the request the next id, fixed in width, and its header line.
void HttpTransport::NumberRequest(HttpTransfer& transfer) {
    char* pId = transfer.m_szRequestId;
    HttpTransfer::WriteRequestId(m_nRequestIdPrefix, ++m_nRequestsNumbered, pId);
    char* pLine = transfer.m_szRequestIdLine;
    const size_t nName = m_strRequestIdHeader.size();
    memcpy(pLine, m_strRequestIdHeader.data(), nName);
    memcpy(pLine + nName, ": ", 2);
    memcpy(pLine + nName + 2, pId, HttpTransfer::REQUEST_ID_LENGTH + 1);
    transfer.m_nAddressGeneration = m_nAddressGeneration;
}

bool HttpTransport::Start(HttpTransfer& transfer, const char* szUrl, long nTimeoutMs,
                          bool bFreshConnection, HttpTransfer::BodySink pfnBody, void* pBodyData) {
    CURL* pCurlE = transfer.m_pCurlE;
    transfer.m_pfnBody = pfnBody;
    transfer.m_pBodyData = pBodyData;
    transfer.m_nMaxAnswerBytes = m_Settings.m_nMaxAnswerBytes;
    transfer.m_bTls = IsTls(szUrl);
    transfer.m_pRequestHeaders = m_pRequestHeaders;
    const bool bSuccessor = !bFreshConnection && SuccessorDue(Clock::now());
    const long nFreshConnection = bFreshConnection || bSuccessor || !m_Settings.m_bReuseConnections;
    const long nForbidReuse = m_Settings.m_bReuseConnections ? 0L : 1L;
    const bool bAdded = (!transfer.m_bTls || ConfigureTls(pCurlE)) && SetRequestHeaders(transfer) &&
                        SetOption(pCurlE, CURLOPT_ERRORBUFFER, transfer.m_szErrorDetail) &&
                        SetOption(pCurlE, CURLOPT_FRESH_CONNECT, nFreshConnection) &&
                        SetOption(pCurlE, CURLOPT_FORBID_REUSE, nForbidReuse) &&
                        SetOption(pCurlE, CURLOPT_TIMEOUT_MS, nTimeoutMs) &&
                        SetOption(pCurlE, CURLOPT_HEADERDATA, &transfer) &&
                        SetOption(pCurlE, CURLOPT_WRITEDATA, &transfer) &&
                        SetOption(pCurlE, CURLOPT_OPENSOCKETDATA, &transfer) &&
                        SetOption(pCurlE, CURLOPT_PREREQDATA, &transfer) &&
                        SetOption(pCurlE, CURLOPT_PRIVATE, &transfer) &&
                        GiveAddressesToMulti(transfer) && SetOption(pCurlE, CURLOPT_URL, szUrl) &&
                        curl_multi_add_handle(m_pCurlM, pCurlE) == CURLM_OK;
    if (bAdded) {
        m_bSuccessorUnderway = m_bSuccessorUnderway || bSuccessor;
        transfer.m_bOpensSuccessor = bSuccessor;
        transfer.m_bStarted = true;
        transfer.m_StartedAt = Clock::now();
        ++m_nTransfersStarted;
    }
    return bAdded;
}

std::vector<int> HttpTransport::Perform(size_t nConnectionsNeeded, size_t nNewTlsConnections) {
    std::vector<int> unexpected;
    const long nKept = static_cast<long>(RecentlyNeeded(nConnectionsNeeded, Clock::now()) +
                                         m_Settings.m_nMaxIdleConnections);
    if (nKept != m_nConnectionsKept &&
        curl_multi_setopt(m_pCurlM, CURLMOPT_MAXCONNECTS, nKept) == CURLM_OK) {
        m_nConnectionsKept = nKept;
    }
    const long nStreams =
        static_cast<long>(std::max<size_t>(1, m_Settings.m_nMaxStreamsPerConnection));
    if (nStreams != m_nStreamsPerConnection &&
        curl_multi_setopt(m_pCurlM, CURLMOPT_MAX_CONCURRENT_STREAMS, nStreams) == CURLM_OK) {
        m_nStreamsPerConnection = nStreams;
    }
    // libcurl opens a connection for every transfer that finds the others
    // full, up to the bound: the bound is what the transfers in flight need,
    // at the streams the service allows, and one more for a line sent again
    // on a fresh connection.
    const long nInFlight = std::max(1L, static_cast<long>(m_nTransfersStarted));
    const long nStreamsAllowed = StreamsTheServiceAllows();
    long nHostConnections = m_bServiceMultiplexes && !m_Settings.m_bHttp1Only
                                ? (nInFlight + nStreamsAllowed - 1) / nStreamsAllowed + 1
                                : 0;
    if (nHostConnections > 0 && !m_NewConnections.MayOpen(Clock::now())) {
        // libcurl keeps the connections it has, and a transfer that finds none
        // of them free, one that libcurl sends again on its own included,
        // waits for one of them to close instead of opening another.
        nHostConnections =
            std::min(nHostConnections, std::max(1L, static_cast<long>(m_OpenSockets.size())));
    }
    if (nHostConnections == 0 && m_bTlsService) {
        // A handshake costs a step far more than a request: libcurl hands a
        // connection that frees up in this step to a waiting transfer, and
        // opens only so many new ones.
        nHostConnections = static_cast<long>(m_OpenSockets.size() + nNewTlsConnections);
    }
    if (nHostConnections != m_nHostConnections &&
        curl_multi_setopt(m_pCurlM, CURLMOPT_MAX_HOST_CONNECTIONS, nHostConnections) == CURLM_OK) {
        m_nHostConnections = nHostConnections;
    }
    int nRunningHandles = 0;
    curl_multi_perform(m_pCurlM, &nRunningHandles);
    int nMsgInQueue = 0;
    while (const CURLMsg* pMessage = curl_multi_info_read(m_pCurlM, &nMsgInQueue)) {
        if (pMessage->msg != CURLMSG_DONE) {
            unexpected.push_back(static_cast<int>(pMessage->msg));
            continue;
        }
        char* pPrivate = nullptr;
        curl_easy_getinfo(pMessage->easy_handle, CURLINFO_PRIVATE, &pPrivate);
        auto* pTransfer = reinterpret_cast<HttpTransfer*>(pPrivate);
        pTransfer->m_Result = pMessage->data.result;
        pTransfer->m_bEnded = true;
        ForgetSocketsClosedUnseen(*pTransfer);
        JudgeTheAnswer(*pTransfer);
        if (pTransfer->m_Result == CURLE_COULDNT_CONNECT) {
            m_pNameLookup->RefreshSoon(Clock::now());
        }
    }
    if (m_bServiceMultiplexes) {
        NoteStreamsInFlight();
    }
    return unexpected;
}

long HttpTransport::StreamsTheServiceAllows() const {
    return m_nMostStreamsOnAConnection > 0
               ? std::min(STREAMS_A_SERVICE_ALLOWS, static_cast<long>(m_nMostStreamsOnAConnection))
               : STREAMS_A_SERVICE_ALLOWS;
}

bool HttpTransport::MayStartWithinConnectionBound(Clock::time_point now) {
    return !m_bServiceMultiplexes || m_Settings.m_bHttp1Only || m_NewConnections.MayOpen(now) ||
           (m_NewConnections.OwesNothing(now) && !m_OpenSockets.empty());
}

void HttpTransport::RaiseDeferredFailure() {
    if (m_pDeferredFailure) {
        std::rethrow_exception(std::exchange(m_pDeferredFailure, nullptr));
    }
}

// The easy handle is reset to the transport's own options, so nothing of this
// transfer's state, libcurl's retry count included, reaches the next. The
// connection stays in the multi handle's cache when the service keeps it open.
void HttpTransport::End(HttpTransfer* pTransfer) {
    const auto known = m_Connections.find(pTransfer->m_nLocalPort);
    if (pTransfer->m_bSent && known != m_Connections.end() && known->second.m_pUser == pTransfer &&
        !known->second.m_bMultiplexed) {
        // Its connection had no answer to check: libcurl closes it with the
        // transfer, or it is checked afresh when next used.
        ForgetConnection(pTransfer->m_nLocalPort);
    }
    StopUsingConnection(*pTransfer);
    if (pTransfer->m_bStarted) {
        --m_nTransfersStarted;
    }
    // One that ended before its connection was made lets another begin.
    m_bSuccessorUnderway = m_bSuccessorUnderway && !pTransfer->m_bOpensSuccessor;
    curl_multi_remove_handle(m_pCurlM, pTransfer->m_pCurlE);
    ForgetSocketsClosedUnseen(*pTransfer);
    curl_slist_free_all(pTransfer->m_pResolveEntries);
    m_nConnectionsOpened += static_cast<uint64_t>(pTransfer->m_nSocketsOpened);
    CURL* pCurlE = pTransfer->m_pCurlE;
    curl_easy_reset(pCurlE);
    *pTransfer = HttpTransfer{};
    pTransfer->m_pTransport = this;
    pTransfer->m_pCurlE = pCurlE;
    // Ending a transfer never fails: with no memory to keep it, it goes, and
    // the failure is raised once the cycle's work is done.
    std::unique_ptr<HttpTransfer> pOwned(pTransfer);
    if (m_SpareTransfers.size() < m_Settings.m_nMaxSpareHandles && ConfigureEasyHandle(pCurlE)) {
        try {
            m_SpareTransfers.push_back(std::move(pOwned));
            return;
        } catch (const std::bad_alloc&) {
            m_pDeferredFailure = std::current_exception();
        }
    }
    curl_easy_cleanup(pCurlE);
}

void HttpTransport::ReleaseIdle() {
    const size_t nKept = RecentlyNeeded(0, Clock::now()) + m_Settings.m_nMaxIdleConnections;
    while (m_SpareTransfers.size() > nKept) {
        curl_easy_cleanup(m_SpareTransfers.back()->m_pCurlE);
        m_SpareTransfers.pop_back();
    }
    CloseExcessIdleConnections(nKept);
}

// A host's ticks come and go faster than its flow: a tick with fewer lines in
// flight keeps the connections the next one needs. The most of this period
// and the last, each m_nIdleTrimSeconds long.
size_t HttpTransport::RecentlyNeeded(size_t nNeeded, Clock::time_point now) {
    const Clock::duration period = std::chrono::seconds(m_Settings.m_nIdleTrimSeconds);
    if (now - m_NeedPeriodStart >= period) {
        m_nNeededLastPeriod = now - m_NeedPeriodStart < 2 * period ? m_nNeededThisPeriod : 0;
        m_nNeededThisPeriod = 0;
        m_NeedPeriodStart = now;
    }
    m_nNeededThisPeriod = std::max(m_nNeededThisPeriod, nNeeded);
    return std::max(m_nNeededThisPeriod, m_nNeededLastPeriod);
}

// libcurl closes an idle connection only when another one comes back to its
// cache, so connections beyond the idle setting that are left when all is
// quiet are shut down here, the longest idle first: the service sees them
// close now, and libcurl frees their sockets when it next looks for a
// connection. The newest ones stay for the next lines.
void HttpTransport::CloseExcessIdleConnections(size_t nKept) {
    std::vector<const Connection*> idle;
    for (const auto& entry : m_Connections) {
        if (entry.second.m_nUsers == 0 && entry.second.m_nSocket != CURL_SOCKET_BAD) {
            idle.push_back(&entry.second);
        }
    }
    if (idle.size() <= nKept) {
        return;
    }
    const size_t nExcess = idle.size() - nKept;
    std::nth_element(
        idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(nExcess), idle.end(),
        [](const Connection* pA, const Connection* pB) { return pA->m_LastUsed < pB->m_LastUsed; });
    std::vector<curl_socket_t> toClose;
    toClose.reserve(nExcess);
    for (size_t i = 0; i < nExcess; ++i) {
        toClose.push_back(idle[i]->m_nSocket);
    }
    for (const curl_socket_t nFd : toClose) {
        shutdown(nFd, SHUT_RDWR);
        const auto known = m_LocalPortOfSocket.find(nFd);
        if (known != m_LocalPortOfSocket.end()) {
            ForgetConnection(known->second);
        }
    }
}

HttpTransport::Counts HttpTransport::CurrentCounts() const {
    Counts counts;
    counts.m_nOpenSockets = static_cast<int64_t>(m_OpenSockets.size());
    counts.m_nConnectionsOpened = m_nConnectionsOpened;
    counts.m_nMultiHandlesMade = m_nMultiHandlesMade;
    counts.m_nSpareHandles = m_SpareTransfers.size();
    counts.m_nAnswersNotTheirOwn = m_nAnswersNotTheirOwn;
    counts.m_nFullHandshakes = m_nFullHandshakes;
    counts.m_nResumedHandshakes = m_nResumedHandshakes;
    return counts;
}

}  // namespace Korvane
