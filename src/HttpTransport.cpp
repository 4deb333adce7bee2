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

#include "NameLookup.h"

namespace Korvane {

namespace {

using Clock = HttpTransport::Clock;

// The fewest HTTP/2 streams a service should allow at once (RFC 9113 asks
// for at least 100): connections enough for every line in flight at that,
// and one more for a line sent again on a fresh connection.
constexpr long STREAMS_A_SERVICE_ALLOWS = 100;

// Answers are short; libcurl's default 16 kB receive buffer would be most of a
// transfer's memory.
constexpr long RECEIVE_BUFFER_BYTES = 4096;

// libcurl keeps every header line of an answer and spends as much work on a
// short line as on hundreds of body bytes, so each line counts with this many
// bytes beside its own: the default cap then admits about 120 header lines,
// where a verdict answer has a handful.
constexpr size_t HEADER_LINE_COST_BYTES = 512;

enum class Unread { Nothing, Bytes, PeerClosed };

// The host has no descriptor or memory left.
bool IsShortage(int nError) {
    return nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM;
}

// The descriptor still names the socket of that inode.
bool IsOpenSocket(curl_socket_t nFd, ino_t nInode) {
    struct stat status {};
    return fstat(nFd, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_ino == nInode;
}

// What waits unread on a connection that should be quiet.
Unread PeekUnread(curl_socket_t nFd) {
    char cByte = 0;
    const ssize_t nRead = recv(nFd, &cByte, 1, MSG_PEEK | MSG_DONTWAIT);
    return nRead > 0 ? Unread::Bytes : nRead == 0 ? Unread::PeerClosed : Unread::Nothing;
}

// Counts the answer's bytes; false once they are more than a host wants to hold.
bool AdmitAnswerBytes(HttpTransfer& transfer, size_t nBytes) {
    transfer.m_nAnswerBytes += nBytes;
    transfer.m_bAnswerTooLarge = transfer.m_nAnswerBytes > transfer.m_nMaxAnswerBytes;
    return !transfer.m_bAnswerTooLarge;
}

bool HeaderNameIs(const char* szLine, size_t nLength, const char* szName) {
    const size_t nNameLength = strlen(szName);
    return nLength > nNameLength && strncasecmp(szLine, szName, nNameLength) == 0;
}

// Notes what the answer's framing rests on: its status, its lengths and whether
// it is chunked. A new status line (after a 100 Continue) starts over, and so
// does what the answer said of the request's id.
void NoteFraming(HttpTransfer& transfer, const char* szLine, size_t nLength) {
    if (HeaderNameIs(szLine, nLength, "HTTP/")) {
        const char* szBlank = static_cast<const char*>(memchr(szLine, ' ', nLength));
        transfer.m_nStatus = szBlank != nullptr ? strtol(szBlank + 1, nullptr, 10) : 0;
        transfer.m_nContentLengths = 0;
        transfer.m_bChunked = false;
        transfer.m_bOwnIdEchoed = false;
        transfer.m_bOtherIdEchoed = false;
    } else if (HeaderNameIs(szLine, nLength, "Content-Length:")) {
        ++transfer.m_nContentLengths;
    } else if (HeaderNameIs(szLine, nLength, "Transfer-Encoding:")) {
        transfer.m_bChunked = true;
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Notes whether a header line of the answer echoes the request's id: the
// value, without the white space around it, is the id or another.
void NoteEchoedRequestId(HttpTransfer& transfer, const std::string& strName, const char* szLine,
                         size_t nLength) {
    const size_t nName = strName.size();
    if (transfer.m_szRequestId[0] == '\0' || nLength <= nName || szLine[nName] != ':' ||
        strncasecmp(szLine, strName.c_str(), nName) != 0) {
        return;
    }
    size_t nStart = nName + 1;
    size_t nEnd = nLength;
    while (nEnd > nStart &&
           (IsBlank(szLine[nEnd - 1]) || szLine[nEnd - 1] == '\r' || szLine[nEnd - 1] == '\n')) {
        --nEnd;
    }
    while (nStart < nEnd && IsBlank(szLine[nStart])) {
        ++nStart;
    }
    const std::string_view value(szLine + nStart, nEnd - nStart);
    if (value == std::string_view(transfer.m_szRequestId)) {
        transfer.m_bOwnIdEchoed = true;
    } else {
        transfer.m_bOtherIdEchoed = true;
    }
}

// Writes nValue's low nDigits hexadecimal digits, most significant first.
void WriteHex(char* pOut, uint64_t nValue, size_t nDigits) {
    static const char DIGITS[] = "0123456789abcdef";
    for (size_t i = nDigits; i > 0; --i) {
        pOut[i - 1] = DIGITS[nValue & 0xf];
        nValue >>= 4;
    }
}

// A body where none may be, or two ways of telling where the body ends: the
// bytes after such an answer cannot be placed, so its connection goes.
bool FramingIsUnusual(const HttpTransfer& transfer) {
    const bool bBodyless = transfer.m_nStatus == 204 || transfer.m_nStatus == 304;
    const bool bAnnouncesBody = transfer.m_nContentLengths > 0 || transfer.m_bChunked;
    return (bBodyless && bAnnouncesBody) || transfer.m_nContentLengths > 1 ||
           (transfer.m_nContentLengths > 0 && transfer.m_bChunked);
}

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

void HttpTransfer::WriteRequestId(uint64_t nPrefix, uint64_t nCount, char* szId) {
    constexpr size_t HALF = REQUEST_ID_LENGTH / 2;
    WriteHex(szId, nPrefix, HALF);
    WriteHex(szId + HALF, nCount, HALF);
    szId[REQUEST_ID_LENGTH] = '\0';
}

bool HttpTransfer::ReadRequestId(const char* szId, uint64_t& nPrefix, uint64_t& nCount) {
    constexpr size_t HALF = REQUEST_ID_LENGTH / 2;
    if (strlen(szId) != REQUEST_ID_LENGTH) {
        return false;
    }
    const auto prefix = std::from_chars(szId, szId + HALF, nPrefix, 16);
    const auto count = std::from_chars(szId + HALF, szId + REQUEST_ID_LENGTH, nCount, 16);
    return prefix.ptr == szId + HALF && count.ptr == szId + REQUEST_ID_LENGTH;
}

bool HttpTransfer::SentNothing() const {
    long nRequestBytes = 0;
    return curl_easy_getinfo(m_pCurlE, CURLINFO_REQUEST_SIZE, &nRequestBytes) == CURLE_OK &&
           nRequestBytes == 0;
}

bool HttpTransfer::NeverSentForWantOfResources() const {
    return (m_bOutOfResources || m_Result == CURLE_OUT_OF_MEMORY) && SentNothing();
}

bool HttpTransfer::TimedOutBeforeConnecting() const {
    return m_Result == CURLE_OPERATION_TIMEDOUT && m_nSocketsOpened == 0 && SentNothing();
}

bool HttpTransfer::GotNoAnswerOfItsOwn() const {
    if (m_bAnswerNotOwn) {
        return true;
    }
    const bool bNothingReceived = m_Result != CURLE_OK && m_nAnswerBytes == 0;
    return m_bReusedConnection && (bNothingReceived || m_nStatus == 408);
}

bool HttpTransfer::AnswerIsProven() const {
    return !m_bAnswerNotOwn && (m_bOwnIdEchoed || !m_bReusedConnection || m_bMultiplexed);
}

bool HttpTransfer::EndedBeforeAnAnswer() const {
    if (m_nAnswerBytes != 0 || m_bAnswerNotOwn) {
        return false;
    }
    switch (m_Result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

bool HttpTransfer::NeverReachedService() const {
    return EndedBeforeAnAnswer() && (m_Result != CURLE_OPERATION_TIMEDOUT || !m_bSent);
}

long HttpTransfer::RetryAfterSeconds() const {
    curl_off_t nSeconds = 0;
    if (curl_easy_getinfo(m_pCurlE, CURLINFO_RETRY_AFTER, &nSeconds) != CURLE_OK || nSeconds < 0) {
        return 0;
    }
    return static_cast<long>(nSeconds);
}

std::string HttpTransfer::FailureReason() const {
    if (m_bAnswerTooLarge) {
        return "Answer larger than " + std::to_string(m_nMaxAnswerBytes) + " bytes";
    }
    std::string strReason = curl_easy_strerror(m_Result);
    if (m_bTls && m_szErrorDetail[0] != '\0' && strReason != m_szErrorDetail) {
        strReason.append(": ").append(m_szErrorDetail);
    }
    return strReason;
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
    if (m_pNameLookup->Follow(strAddress)) {
        m_bServiceMultiplexes = false;
        m_bServiceEchoesIds = false;
        ++m_nAddressGeneration;
    }
    FollowRequestHeaders(settings.m_pRequestHeaders, settings.m_szRequestIdHeader);
    m_pNameLookup->Advance(now, m_Settings.m_nNameRefreshSeconds);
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
// it. Without the host's own trust, the system's bundle is used without
// libcurl's default directory beside it, so that libcurl keeps the parsed
// store between connections instead of reading it for each.
bool HttpTransport::ConfigureTls(CURL* pCurlE) const {
    const Settings& settings = m_Settings;
    const bool bHostTrust = *settings.m_szCaFile != '\0' || *settings.m_szCaDirectory != '\0' ||
                            !settings.m_CaPem.empty();
    const char* szCaFile = bHostTrust ? settings.m_szCaFile : m_strSystemCaFile.c_str();
    const char* szCaDirectory =
        bHostTrust ? settings.m_szCaDirectory : m_strSystemCaDirectory.c_str();
    curl_blob pem{const_cast<char*>(settings.m_CaPem.data()), settings.m_CaPem.size(),
                  CURL_BLOB_COPY};
    const bool bMultiplex = !settings.m_bHttp1Only;
    return (*szCaFile != '\0' ? SetOption(pCurlE, CURLOPT_CAINFO, szCaFile)
                              : !bHostTrust || SetOption(pCurlE, CURLOPT_CAINFO, nullptr)) &&
           SetOption(pCurlE, CURLOPT_CAPATH, *szCaDirectory != '\0' ? szCaDirectory : nullptr) &&
           (pem.len == 0 || SetOption(pCurlE, CURLOPT_CAINFO_BLOB, &pem)) &&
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
    const long nFreshConnection = bFreshConnection || !m_Settings.m_bReuseConnections;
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
        transfer.m_bStarted = true;
        ++m_nTransfersStarted;
    }
    return bAdded;
}

std::vector<int> HttpTransport::Perform(size_t nConnectionsKept) {
    std::vector<int> unexpected;
    const long nKept = static_cast<long>(nConnectionsKept);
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
    const long nHostConnections =
        m_bServiceMultiplexes && !m_Settings.m_bHttp1Only
            ? (nStreams + STREAMS_A_SERVICE_ALLOWS - 1) / STREAMS_A_SERVICE_ALLOWS + 1
            : 0;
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
    return unexpected;
}

// Whether the answer that ended the transfer is its request's own. One that is
// not leaves no connection behind that carries it: the answers after it on an
// HTTP/1.1 connection would be out of step too. An HTTP/2 stream cannot take
// another's answer, so its connection stays for the other streams: an id that
// is not its own there comes from behind a proxy.
void HttpTransport::JudgeTheAnswer(HttpTransfer& transfer) {
    long nHttpVersion = 0;
    transfer.m_bMultiplexed =
        transfer.m_bSent &&
        curl_easy_getinfo(transfer.m_pCurlE, CURLINFO_HTTP_VERSION, &nHttpVersion) == CURLE_OK &&
        nHttpVersion >= CURL_HTTP_VERSION_2_0;
    const char* szNotOwn = CheckConnectionAfterAnswer(transfer) ? WhyTheIdIsNotItsOwn(transfer)
                                                                : "bytes after the answer";
    if (szNotOwn == nullptr) {
        return;
    }
    transfer.m_bAnswerNotOwn = true;
    transfer.m_szNotOwnBecause = szNotOwn;
    ++m_nAnswersNotTheirOwn;
    CloseAfterAnswerNotItsOwn(transfer);
}

// Null when the answer's id, or its lack of one, says nothing against it. The
// service is learnt to echo ids from an answer that echoed its own, sent to
// the address it has now.
const char* HttpTransport::WhyTheIdIsNotItsOwn(const HttpTransfer& transfer) {
    if (transfer.m_szRequestId[0] == '\0' || transfer.m_nStatus == 0) {
        return nullptr;
    }
    if (transfer.m_bOtherIdEchoed) {
        return "another request's id";
    }
    if (transfer.m_bOwnIdEchoed) {
        m_bServiceEchoesIds |= transfer.m_nAddressGeneration == m_nAddressGeneration;
        return nullptr;
    }
    return m_bServiceEchoesIds && transfer.m_bReusedConnection ? "no request id" : nullptr;
}

// The first answer found not its own on a connection is the one the console
// tells of; an HTTP/1.1 connection is shut down, and libcurl drops it, whether
// it idles or carries the next request already.
void HttpTransport::CloseAfterAnswerNotItsOwn(HttpTransfer& transfer) {
    const auto known = m_Connections.find(transfer.m_nLocalPort);
    Connection* pConnection =
        known != m_Connections.end() && known->second.m_nId == transfer.m_nConnectionId
            ? &known->second
            : nullptr;
    transfer.m_bFirstNotOwnOnConnection = pConnection == nullptr || !pConnection->m_bNotOwnReported;
    if (pConnection != nullptr) {
        pConnection->m_bNotOwnReported = true;
    }
    if (transfer.m_bMultiplexed) {
        return;
    }
    curl_socket_t nFd = pConnection != nullptr ? pConnection->m_nSocket : CURL_SOCKET_BAD;
    if (nFd == CURL_SOCKET_BAD &&
        curl_easy_getinfo(transfer.m_pCurlE, CURLINFO_ACTIVESOCKET, &nFd) != CURLE_OK) {
        nFd = CURL_SOCKET_BAD;
    }
    if (nFd != CURL_SOCKET_BAD) {
        shutdown(nFd, SHUT_RDWR);
    }
}

// A request on a kept connection with no answer byte after the short wait: the
// connection most likely died while idle (a NAT or firewall forgot it).
bool HttpTransport::HasEnded(HttpTransfer& transfer, Clock::time_point now) const {
    if (transfer.m_bEnded) {
        return true;
    }
    const long nWaitMs = m_Settings.m_nReusedConnectionAnswerWaitMs;
    if (nWaitMs > 0 && transfer.m_bReusedConnection && transfer.m_bSent &&
        transfer.m_nAnswerBytes == 0 &&
        now - transfer.m_SentAt >= std::chrono::milliseconds(nWaitMs)) {
        transfer.m_bAnswerNotOwn = true;
        transfer.m_Result = CURLE_GOT_NOTHING;
        transfer.m_bEnded = true;
    }
    return transfer.m_bEnded;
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
    curl_multi_remove_handle(m_pCurlM, pTransfer->m_pCurlE);
    ForgetSocketsClosedUnseen(*pTransfer);
    curl_slist_free_all(pTransfer->m_pResolveEntries);
    m_nConnectionsOpened += static_cast<uint64_t>(pTransfer->m_nSocketsOpened);
    CURL* pCurlE = pTransfer->m_pCurlE;
    curl_easy_reset(pCurlE);
    *pTransfer = HttpTransfer{};
    pTransfer->m_pTransport = this;
    pTransfer->m_pCurlE = pCurlE;
    std::unique_ptr<HttpTransfer> pOwned(pTransfer);
    if (m_SpareTransfers.size() < m_Settings.m_nMaxSpareHandles && ConfigureEasyHandle(pCurlE)) {
        m_SpareTransfers.push_back(std::move(pOwned));
    } else {
        curl_easy_cleanup(pCurlE);
    }
}

void HttpTransport::ReleaseIdle() {
    while (m_SpareTransfers.size() > m_Settings.m_nMaxIdleConnections) {
        curl_easy_cleanup(m_SpareTransfers.back()->m_pCurlE);
        m_SpareTransfers.pop_back();
    }
    CloseExcessIdleConnections();
}

// libcurl closes an idle connection only when another one comes back to its
// cache, so connections beyond the idle setting that are left when all is
// quiet are shut down here, the longest idle first: the service sees them
// close now, and libcurl frees their sockets when it next looks for a
// connection. The newest ones stay for the next lines.
void HttpTransport::CloseExcessIdleConnections() {
    std::vector<const Connection*> idle;
    for (const auto& entry : m_Connections) {
        if (entry.second.m_nUsers == 0 && entry.second.m_nSocket != CURL_SOCKET_BAD) {
            idle.push_back(&entry.second);
        }
    }
    if (idle.size() <= m_Settings.m_nMaxIdleConnections) {
        return;
    }
    const size_t nExcess = idle.size() - m_Settings.m_nMaxIdleConnections;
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
    return counts;
}

size_t HttpTransport::ConnectionsInUse() const {
    return m_nConnectionsWithUsers + (m_nTransfersStarted - m_nTransfersOnConnections);
}

// Makes the socket of a new connection as libcurl would, and notes when the
// host has no descriptor or memory left for it, so the line can wait instead.
curl_socket_t HttpTransport::OpenConnectionSocket(void* clientp, curlsocktype /*purpose*/,
                                                  curl_sockaddr* pAddress) {
    auto* pTransfer = static_cast<HttpTransfer*>(clientp);
    const int nFd = socket(pAddress->family, pAddress->socktype, pAddress->protocol);
    if (nFd < 0) {
        pTransfer->m_bOutOfResources = IsShortage(errno);
        return CURL_SOCKET_BAD;
    }
    if (!pTransfer->m_pTransport->NoteOpenSocket(*pTransfer, nFd)) {
        pTransfer->m_bOutOfResources = IsShortage(errno);
        close(nFd);
        return CURL_SOCKET_BAD;
    }
    ++pTransfer->m_nSocketsOpened;
    return nFd;
}

// Counts the socket as open; false, with errno set, when it cannot be noted.
bool HttpTransport::NoteOpenSocket(HttpTransfer& transfer, curl_socket_t nFd) {
    struct stat status {};
    if (fstat(nFd, &status) != 0) {
        return false;
    }
    try {
        m_OpenSockets.insert_or_assign(nFd, status.st_ino);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    if (transfer.m_nSocketsToCheck < HttpTransfer::SOCKETS_CHECKED) {
        transfer.m_SocketsToCheck[transfer.m_nSocketsToCheck] = {nFd, status.st_ino};
    }
    ++transfer.m_nSocketsToCheck;
    return true;
}

// libcurl 7.88 closes a socket whose connect it gave up on (a connect that
// timed out, a transfer removed while connecting) itself, without the close
// callback. It does so before the transfer ends or while it is removed, so
// then each socket the transfer opened is checked: one whose descriptor no
// longer names it was closed unseen. When a newer socket took the
// descriptor, the count holds that one.
void HttpTransport::ForgetSocketsClosedUnseen(HttpTransfer& transfer) {
    if (transfer.m_nSocketsToCheck > HttpTransfer::SOCKETS_CHECKED) {
        for (auto known = m_OpenSockets.begin(); known != m_OpenSockets.end();) {
            known = IsOpenSocket(known->first, known->second) ? std::next(known)
                                                              : m_OpenSockets.erase(known);
        }
    }
    const size_t nNoted = std::min(transfer.m_nSocketsToCheck, HttpTransfer::SOCKETS_CHECKED);
    for (size_t i = 0; i < nNoted; ++i) {
        const HttpTransfer::OpenedSocket& opened = transfer.m_SocketsToCheck[i];
        const auto known = m_OpenSockets.find(opened.m_nFd);
        if (known != m_OpenSockets.end() && known->second == opened.m_nInode &&
            !IsOpenSocket(opened.m_nFd, opened.m_nInode)) {
            m_OpenSockets.erase(known);
        }
    }
    transfer.m_nSocketsToCheck = 0;
}

int HttpTransport::CloseConnectionSocket(void* clientp, curl_socket_t nFd) {
    auto* pTransport = static_cast<HttpTransport*>(clientp);
    pTransport->m_OpenSockets.erase(nFd);
    const auto known = pTransport->m_LocalPortOfSocket.find(nFd);
    if (known != pTransport->m_LocalPortOfSocket.end()) {
        pTransport->ForgetConnection(known->second);
    }
    return close(nFd);
}

void HttpTransport::ForgetConnection(long nLocalPort) {
    const auto known = m_Connections.find(nLocalPort);
    if (known != m_Connections.end()) {
        if (known->second.m_nUsers > 0) {
            --m_nConnectionsWithUsers;
        }
        m_LocalPortOfSocket.erase(known->second.m_nSocket);
        m_Connections.erase(known);
    }
}

// The transfer no longer counts among its connection's users.
void HttpTransport::StopUsingConnection(HttpTransfer& transfer) {
    if (!transfer.m_bUsesConnection) {
        return;
    }
    transfer.m_bUsesConnection = false;
    --m_nTransfersOnConnections;
    const auto known = m_Connections.find(transfer.m_nLocalPort);
    if (known != m_Connections.end() && known->second.m_nId == transfer.m_nConnectionId &&
        --known->second.m_nUsers == 0) {
        --m_nConnectionsWithUsers;
    }
}

// The connection a request is about to go out on, now in its use; a new one
// is noted, its socket still unknown. libcurl may try a transfer again on
// another connection, which then takes it from the first.
HttpTransport::Connection& HttpTransport::UseConnection(HttpTransfer& transfer, const char* szPeer,
                                                        long nPeerPort, long nLocalPort) {
    StopUsingConnection(transfer);
    transfer.m_nLocalPort = nLocalPort;
    auto known = m_Connections.find(nLocalPort);
    if (known == m_Connections.end() || !transfer.m_bReusedConnection ||
        known->second.m_nPeerPort != nPeerPort || known->second.m_strPeer != szPeer) {
        ForgetConnection(nLocalPort);
        known = m_Connections
                    .insert_or_assign(nLocalPort, Connection{CURL_SOCKET_BAD, nPeerPort, szPeer,
                                                             &transfer, Clock::time_point{}, 0,
                                                             false, ++m_nConnectionsNoted, false})
                    .first;
    }
    Connection& connection = known->second;
    connection.m_pUser = &transfer;
    if (connection.m_nUsers++ == 0) {
        ++m_nConnectionsWithUsers;
    }
    ++m_nTransfersOnConnections;
    transfer.m_bUsesConnection = true;
    transfer.m_nConnectionId = connection.m_nId;
    return connection;
}

// Called by libcurl once the connection is ready and before the request goes
// out. libcurl 7.88 gives no CURLINFO_ACTIVESOCKET here, so the connection is
// found by its local port. It reuses a kept connection even when unread bytes
// wait on it, and would read them as this request's answer: such a connection
// is dropped and the request aborted before a byte is sent.
int HttpTransport::CheckConnectionBeforeRequest(void* clientp, char* szPeer, char* /*szLocal*/,
                                                int nPeerPort, int nLocalPort) {
    auto* pTransfer = static_cast<HttpTransfer*>(clientp);
    long nNewConnections = 0;
    curl_easy_getinfo(pTransfer->m_pCurlE, CURLINFO_NUM_CONNECTS, &nNewConnections);
    pTransfer->m_bReusedConnection = nNewConnections == 0;
    pTransfer->m_bSent = true;
    pTransfer->m_SentAt = Clock::now();
    const Connection& connection =
        pTransfer->m_pTransport->UseConnection(*pTransfer, szPeer, nPeerPort, nLocalPort);
    const curl_socket_t nFd = connection.m_nSocket;
    if (pTransfer->m_bReusedConnection && !connection.m_bMultiplexed && nFd != CURL_SOCKET_BAD &&
        PeekUnread(nFd) != Unread::Nothing) {
        pTransfer->m_bAnswerNotOwn = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// After an answer, while the transfer is still attached and its connection
// still its own: a connection with unusual framing, or a kept one with bytes
// behind the answer, is shut down, and libcurl drops it instead of reusing it;
// a clean one is noted for the check before its next request. False when bytes
// followed the answer on a kept connection.
bool HttpTransport::CheckConnectionAfterAnswer(HttpTransfer& transfer) {
    if (!transfer.m_bSent) {
        return true;
    }
    StopUsingConnection(transfer);
    const auto known = m_Connections.find(transfer.m_nLocalPort);
    if (known == m_Connections.end()) {
        return true;
    }
    Connection& connection = known->second;
    if (transfer.m_bMultiplexed) {
        connection.m_bMultiplexed = true;
        m_bServiceMultiplexes = true;
    }
    if (connection.m_pUser != &transfer && !connection.m_bMultiplexed) {
        // The next transfer took the connection already, and checked it first.
        return true;
    }
    connection.m_pUser = nullptr;
    connection.m_LastUsed = Clock::now();
    // A known socket is still open: its close would have forgotten the
    // connection. A new connection's socket is asked for once.
    curl_socket_t nFd = connection.m_nSocket;
    if (nFd == CURL_SOCKET_BAD) {
        if (curl_easy_getinfo(transfer.m_pCurlE, CURLINFO_ACTIVESOCKET, &nFd) != CURLE_OK ||
            nFd == CURL_SOCKET_BAD) {
            // libcurl closed it.
            ForgetConnection(transfer.m_nLocalPort);
            return true;
        }
        connection.m_nSocket = nFd;
        m_LocalPortOfSocket[nFd] = transfer.m_nLocalPort;
    }
    if (connection.m_bMultiplexed) {
        return true;
    }
    const bool bBytesFollowed = transfer.m_bReusedConnection && PeekUnread(nFd) == Unread::Bytes;
    if (bBytesFollowed || FramingIsUnusual(transfer)) {
        shutdown(nFd, SHUT_RDWR);
    }
    return !bBytesFollowed;
}

size_t HttpTransport::ReceiveHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* pTransfer = static_cast<HttpTransfer*>(userdata);
    const size_t nBytes = size * nitems;
    if (!AdmitAnswerBytes(*pTransfer, nBytes + HEADER_LINE_COST_BYTES)) {
        return 0;
    }
    NoteFraming(*pTransfer, buffer, nBytes);
    NoteEchoedRequestId(*pTransfer, pTransfer->m_pTransport->m_strRequestIdHeader, buffer, nBytes);
    return nBytes;
}

// Every body counts against the cap, the probe's too, though it drops it.
size_t HttpTransport::ReceiveBody(void* contents, size_t size, size_t nmemb, void* userp) {
    auto* pTransfer = static_cast<HttpTransfer*>(userp);
    if (!AdmitAnswerBytes(*pTransfer, size * nmemb)) {
        return 0;
    }
    return pTransfer->m_pfnBody(contents, size, nmemb, pTransfer->m_pBodyData);
}

}  // namespace Korvane
