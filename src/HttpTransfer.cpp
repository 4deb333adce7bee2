/*
 * Turns request ids into fixed-width hexadecimal text and back, and judges a transfer from the
 * result, byte counts and flags that HttpTransport and its callbacks leave in it. The verdicts
 * build on each other, from whether bytes went out to whether an answer can be believed. Ask them
 * before HttpTransport::End, which resets both the transfer and its easy handle.
 */
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HttpTransport.h"

namespace Korvane {

namespace {

// Writes nValue's low nDigits hexadecimal digits, most significant first.
void WriteHex(char* pOut, uint64_t nValue, size_t nDigits) {
    static const char DIGITS[] = "0123456789abcdef";
    // Filled from the last digit back, with zeros in front and higher digits dropped: 0x1a2f in 3
    // digits gives "a2f".
    for (size_t i = nDigits; i > 0; --i) {
        pOut[i - 1] = DIGITS[nValue & 0xf];
        nValue >>= 4;
    }
}

}  // namespace

// szId needs room for REQUEST_ID_LENGTH characters and the closing NUL.
void HttpTransfer::WriteRequestId(uint64_t nPrefix, uint64_t nCount, char* szId) {
    constexpr size_t HALF = REQUEST_ID_LENGTH / 2;
    WriteHex(szId, nPrefix, HALF);
    WriteHex(szId + HALF, nCount, HALF);
    szId[REQUEST_ID_LENGTH] = '\0';
}

bool HttpTransfer::ReadRequestId(const char* szId, uint64_t& nPrefix, uint64_t& nCount) {
    constexpr size_t HALF = REQUEST_ID_LENGTH / 2;
    // The length comes first, as the parsing below reads fixed ranges of szId.
    if (strlen(szId) != REQUEST_ID_LENGTH) {
        return false;
    }
    const auto prefix = std::from_chars(szId, szId + HALF, nPrefix, 16);
    const auto count = std::from_chars(szId + HALF, szId + REQUEST_ID_LENGTH, nCount, 16);
    // Parsing stops at the first character that is no hexadecimal digit, so both halves must be
    // used up. On false, the outputs may already have changed.
    return prefix.ptr == szId + HALF && count.ptr == szId + REQUEST_ID_LENGTH;
}

bool HttpTransfer::SentNothing() const {
    long nRequestBytes = 0;
    // When libcurl cannot tell, the request counts as possibly sent.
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
    // On a reused connection, silence or a 408 may come from the service closing it while idle, so
    // neither is taken as a verdict on this request.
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
    // A timeout after sending is left out: the service may have the request and still be working
    // on it.
    return EndedBeforeAnAnswer() && (m_Result != CURLE_OPERATION_TIMEDOUT || !m_bSent);
}

// Saturated: a wait longer than any deadline is as good as the longest.
long HttpTransfer::RetryAfterSeconds() const {
    curl_off_t nSeconds = 0;
    if (curl_easy_getinfo(m_pCurlE, CURLINFO_RETRY_AFTER, &nSeconds) != CURLE_OK || nSeconds < 0) {
        return 0;
    }
    // The bound is applied before narrowing, so a huge value cannot wrap where long is 32 bits.
    return static_cast<long>(std::min<curl_off_t>(nSeconds, MOST_RETRY_AFTER_SECONDS));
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

}  // namespace Korvane
