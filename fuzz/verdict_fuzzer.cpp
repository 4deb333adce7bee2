// Verdict reading: a response body arrives in arbitrary chunks through the
// write function and is then judged. Input layout: one byte N, then N chunk
// bytes, then the body. A chunk byte's low 7 bits are its length; its high
// bit passes the length as the item size instead of the item count. Body
// bytes left over after the last chunk arrive as one final chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>

#include "ChatDataInterface.h"
#include "ChatFilterThread.h"
#include "FuzzCheck.h"

namespace {

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;

// Owner that only records what the worker hands back, keeping one reference each.
class RecordingOwner : public Korvane::ChatDataInterface {
public:
    void AddMessage(ChatFilterMessage* /*pMsg*/) override { FUZZ_CHECK(false); }
    ChatFilterMessage* GetMessage() override {
        FUZZ_CHECK(false);
        return nullptr;
    }
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        FUZZ_CHECK(pMsg != nullptr);
        pMsg->Acquire();
        m_Filtered.push_back(pMsg);
    }
    void GetFilteredMessages(std::list<ChatFilterMessage*>& filtered) override {
        filtered.splice(filtered.end(), m_Filtered);
    }

private:
    std::list<ChatFilterMessage*> m_Filtered;
};

// The verdict as a plain reading of the body gives it: the body is a C
// string, and only the byte right after the first result-code tag counts.
ChatFilterMessage::FilterResult ReferenceVerdict(const std::string& strBody) {
    static constexpr std::string_view RESULT_CODE = "\"result-code\": ";
    const std::string_view text(strBody.c_str());
    const size_t nTag = text.find(RESULT_CODE);
    if (nTag == std::string_view::npos || nTag + RESULT_CODE.size() >= text.size()) {
        return ChatFilterMessage::FR_Error;
    }
    switch (text[nTag + RESULT_CODE.size()]) {
        case '0':
            return ChatFilterMessage::FR_Good;
        case '1':
            return ChatFilterMessage::FR_Bad;
        default:
            return ChatFilterMessage::FR_Error;
    }
}

// The response buffer exactly as a filter request starts with it.
ChatFilterThread::MemoryStruct* NewResponseBuffer() {
    auto* pMem = static_cast<ChatFilterThread::MemoryStruct*>(
        malloc(sizeof(ChatFilterThread::MemoryStruct)));
    FUZZ_CHECK(pMem != nullptr);
    pMem->memory = static_cast<char*>(malloc(1));
    FUZZ_CHECK(pMem->memory != nullptr);
    pMem->size = 0;
    return pMem;
}

void Deliver(ChatFilterThread::MemoryStruct* pMem, const uint8_t* pChunk, size_t nLength,
             bool bLengthAsItemSize, std::string& strReceived) {
    const size_t nSize = bLengthAsItemSize ? nLength : 1;
    const size_t nItems = bLengthAsItemSize ? 1 : nLength;
    // The write function may not keep or change the chunk it is given.
    const std::string strChunk(reinterpret_cast<const char*>(pChunk), nLength);
    const size_t nTaken = MemoryCallback(const_cast<uint8_t*>(pChunk), nSize, nItems, pMem);
    FUZZ_CHECK(nTaken == nLength);
    FUZZ_CHECK(memcmp(pChunk, strChunk.data(), nLength) == 0);
    strReceived.append(strChunk);
    FUZZ_CHECK(pMem->size == strReceived.size());
    FUZZ_CHECK(memcmp(pMem->memory, strReceived.data(), strReceived.size()) == 0);
    FUZZ_CHECK(pMem->memory[pMem->size] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t nChunkBytes = std::min<size_t>(data[0], size - 1);
    const uint8_t* pChunkBytes = data + 1;
    const uint8_t* pBody = pChunkBytes + nChunkBytes;
    const size_t nBody = size - 1 - nChunkBytes;

    ChatFilterThread::MemoryStruct* pMem = NewResponseBuffer();
    FUZZ_CHECK(MemoryCallback(const_cast<uint8_t*>(pBody), 1, nBody, nullptr) == 0);

    std::string strReceived;
    size_t nDelivered = 0;
    for (size_t i = 0; i < nChunkBytes; ++i) {
        const size_t nLength = std::min<size_t>(pChunkBytes[i] & 0x7F, nBody - nDelivered);
        Deliver(pMem, pBody + nDelivered, nLength, (pChunkBytes[i] & 0x80) != 0, strReceived);
        nDelivered += nLength;
    }
    if (nDelivered < nBody) {
        Deliver(pMem, pBody + nDelivered, nBody - nDelivered, false, strReceived);
    }

    RecordingOwner owner;
    auto* pMsg = new ChatFilterMessage();
    pMsg->m_strText = "65:fuzz:line";
    {
        ChatFilterThread::FilterRequest request(pMsg, &owner, nullptr, nullptr, pMem);
        ChatFilterThread worker(&owner);
        FUZZ_CHECK(pMsg->GetNumReferences() == 2);
        FUZZ_CHECK(worker.ProcessFilteredMessage(request));
        FUZZ_CHECK(pMsg->GetNumReferences() == 3);
        FUZZ_CHECK(request.m_pMem == pMem && pMem->size == strReceived.size());
    }

    std::list<ChatFilterMessage*> filtered;
    owner.GetFilteredMessages(filtered);
    FUZZ_CHECK(filtered.size() == 1 && filtered.front() == pMsg);
    FUZZ_CHECK(pMsg->m_Result == ReferenceVerdict(strReceived));
    FUZZ_CHECK(pMsg->m_strText == "65:fuzz:line");
    FUZZ_CHECK(pMsg->GetNumReferences() == 2);
    filtered.front()->Release();
    FUZZ_CHECK(pMsg->GetNumReferences() == 1);
    pMsg->Release();
    return 0;
}
