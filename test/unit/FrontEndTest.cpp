/*
 * Drives ChatFilter through its queue calls and Update, checking order, reference counts and
 * printed lines. The fixture points the worker's static address at a silent listener and puts it
 * back afterwards. The queues are shared between front ends as well, so it drains them, or one
 * test's leftovers would reach the next. Each test keeps the reference NewMessage gave it while it
 * reads a count, and releases that one last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "LoopbackPorts.h"
#include "Queues.h"

using Korvane::ChatFilter;
using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::NewMessage;
using quillon_test::StdoutCapture;
using quillon_test::TakeResults;

namespace {

// Aims the worker's probe at a listener that never answers, so Update runs a
// real poll cycle that prints nothing of its own.
class FrontEnd : public testing::Test {
protected:
    void SetUp() override {
        // The address is a static and would outlast the test, so the old value is kept for
        // TearDown.
        m_strSavedAddress = ChatFilterThread::m_ChatFilterAddress;
        ChatFilterThread::m_ChatFilterAddress = m_listener.CheckUrl();
    }
    void TearDown() override {
        quillon_test::DrainQueues(m_filter);
        ChatFilterThread::m_ChatFilterAddress = m_strSavedAddress;
    }

    quillon_test::SilentListener m_listener;
    std::string m_strSavedAddress;
    ChatFilter m_filter;
};

TEST_F(FrontEnd, GetMessageOnEmptyQueueReturnsNull) {
    EXPECT_EQ(m_filter.GetMessage(), nullptr);
}

TEST_F(FrontEnd, QueuesAreFirstInFirstOutAndEachEntryHoldsAReference) {
    ChatFilterMessage* pFirst = NewMessage("first");
    ChatFilterMessage* pSecond = NewMessage("second");
    m_filter.AddMessage(pFirst);
    m_filter.AddMessage(pSecond);
    m_filter.AddMessage(pFirst);
    // NewMessage gives one reference and each queue entry adds one: pFirst is queued twice, 1 + 2
    // = 3, and pSecond once, 1 + 1 = 2.
    EXPECT_EQ(pFirst->GetNumReferences(), 3u);
    EXPECT_EQ(pSecond->GetNumReferences(), 2u);

    const std::vector<ChatFilterMessage*> expected = {pFirst, pSecond, pFirst};
    for (ChatFilterMessage* pExpected : expected) {
        ChatFilterMessage* pMsg = m_filter.GetMessage();
        EXPECT_EQ(pMsg, pExpected);
        // GetMessage passes the entry's reference on to the caller, so pFirst, which comes out
        // twice, is released twice here.
        pMsg->Release();
    }
    EXPECT_EQ(m_filter.GetMessage(), nullptr);
    EXPECT_EQ(pFirst->GetNumReferences(), 1u);
    EXPECT_EQ(pSecond->GetNumReferences(), 1u);
    pFirst->Release();
    pSecond->Release();
}

TEST_F(FrontEnd, GetFilteredMessagesAppendsBehindWhatTheListHolds) {
    ChatFilterMessage* pOld = NewMessage("old");
    ChatFilterMessage* pA = NewMessage("a");
    ChatFilterMessage* pB = NewMessage("b");
    std::list<ChatFilterMessage*> filtered = {pOld};

    // With nothing to fetch, the list must keep what it already holds rather than be cleared.
    m_filter.GetFilteredMessages(filtered);
    EXPECT_EQ(filtered, (std::list<ChatFilterMessage*>{pOld}));

    m_filter.AddFilteredMessage(pA);
    m_filter.AddFilteredMessage(pB);
    EXPECT_EQ(pA->GetNumReferences(), 2u);
    m_filter.GetFilteredMessages(filtered);
    EXPECT_EQ(filtered, (std::list<ChatFilterMessage*>{pOld, pA, pB}));
    EXPECT_TRUE(TakeResults(m_filter).empty());

    // Still 2 after the move, because the queue's reference went to the list with the entry. pA
    // and pB therefore need one Release here and one in the loop, while pOld has only the one in
    // the loop.
    EXPECT_EQ(pA->GetNumReferences(), 2u);
    pA->Release();
    pB->Release();
    for (ChatFilterMessage* pMsg : filtered) {
        pMsg->Release();
    }
}

TEST_F(FrontEnd, ClearReleasesEveryQueuedEntry) {
    ChatFilterMessage* pShared = NewMessage("shared");
    ChatFilterMessage* pQueuedOnly = NewMessage("queued only");
    m_filter.AddMessage(pShared);
    m_filter.AddMessage(pQueuedOnly);
    m_filter.AddFilteredMessage(pShared);
    // From here the queue holds the only reference, so Clear drops the last one and pQueuedOnly
    // must not be used again.
    pQueuedOnly->Release();

    m_filter.Clear();
    EXPECT_EQ(m_filter.GetMessage(), nullptr);
    EXPECT_TRUE(TakeResults(m_filter).empty());
    // The message sat in both queues, so its count was 1 + 2 = 3 and Clear had to give back two.
    EXPECT_EQ(pShared->GetNumReferences(), 1u);
    pShared->Release();
}

TEST_F(FrontEnd, QueuesAreSharedByEveryFrontEndAndOutliveThem) {
    ChatFilterMessage* pMsg = NewMessage("65:65:shared");
    {
        ChatFilter other;
        other.AddMessage(pMsg);
    }
    // The entry keeps its reference although the front end that added it is destroyed: 1 + 1 = 2.
    EXPECT_EQ(pMsg->GetNumReferences(), 2u);
    ChatFilterMessage* pTaken = m_filter.GetMessage();
    EXPECT_EQ(pTaken, pMsg);
    pTaken->Release();
    pMsg->Release();
}

struct VerdictLine {
    ChatFilterMessage::FilterResult result;
    const char* szLine;
};

// A message still at FR_Waiting is expected to print as an error, the same line as FR_Error.
TEST_F(FrontEnd, UpdatePrintsOneLinePerVerdictInOrderAndReleasesEach) {
    const VerdictLine cases[] = {
        {ChatFilterMessage::FR_Good, "******* Good : 65:65:This is a test!.\n\r"},
        {ChatFilterMessage::FR_Bad, "******* Bad  : 65:65:This is a test!.\n\r"},
        {ChatFilterMessage::FR_Error, "******* Error: 65:65:This is a test!.\n\r"},
        {ChatFilterMessage::FR_Waiting, "******* Error: 65:65:This is a test!.\n\r"},
    };
    std::vector<ChatFilterMessage*> messages;
    std::string strExpected;
    for (const VerdictLine& verdict : cases) {
        ChatFilterMessage* pMsg = NewMessage("65:65:This is a test!");
        pMsg->m_Result = verdict.result;
        m_filter.AddFilteredMessage(pMsg);
        messages.push_back(pMsg);
        strExpected += verdict.szLine;
    }

    StdoutCapture capture;
    m_filter.Update();
    EXPECT_EQ(capture.Stop(), strExpected);
    EXPECT_TRUE(TakeResults(m_filter).empty());
    for (ChatFilterMessage* pMsg : messages) {
        // Update gave back the reference that AddFilteredMessage took, which leaves the test's
        // own.
        EXPECT_EQ(pMsg->GetNumReferences(), 1u);
        pMsg->Release();
    }
}

TEST_F(FrontEnd, UpdateWithNothingHandedBackPrintsNothing) {
    StdoutCapture capture;
    for (int i = 0; i < 3; ++i) {
        m_filter.Update();
    }
    EXPECT_EQ(capture.Stop(), "");
}

// Hands back one message of every verdict and runs Update; what Update printed.
std::string UpdateWithEveryVerdict(ChatFilter& filter) {
    std::vector<ChatFilterMessage*> messages;
    for (auto eResult :
         {ChatFilterMessage::FR_Good, ChatFilterMessage::FR_Bad, ChatFilterMessage::FR_Error}) {
        ChatFilterMessage* pMsg = NewMessage("65:65:line");
        pMsg->m_Result = eResult;
        filter.AddFilteredMessage(pMsg);
        messages.push_back(pMsg);
    }
    // Only standard output is captured, so the result is empty when the console setting points to
    // a file or to null.
    StdoutCapture capture;
    filter.Update();
    const std::string strPrinted = capture.Stop();
    for (ChatFilterMessage* pMsg : messages) {
        EXPECT_EQ(pMsg->GetNumReferences(), 1u) << "reported and released";
        pMsg->Release();
    }
    return strPrinted;
}

TEST_F(FrontEnd, ConsoleLinesGoWhereTheOutputSettingPoints) {
    FILE* const pSaved = ChatFilterThread::m_pConsoleOutput;
    const std::string strToStandardOutput = UpdateWithEveryVerdict(m_filter);

    FILE* pFile = tmpfile();
    // Checked before the setting is changed, since a failed ASSERT leaves the test at once and
    // would skip the line that restores it.
    ASSERT_NE(pFile, nullptr);
    ChatFilterThread::m_pConsoleOutput = pFile;
    const std::string strWhileToAFile = UpdateWithEveryVerdict(m_filter);
    ChatFilterThread::m_pConsoleOutput = nullptr;
    // A null output drops the text, but the helper still checks that the messages are released.
    const std::string strWhileToNowhere = UpdateWithEveryVerdict(m_filter);
    ChatFilterThread::m_pConsoleOutput = pSaved;

    std::string strInFile(4096, '\0');
    // The position is at the end after writing, and C requires a repositioning call between
    // writing to a stream and reading from it.
    rewind(pFile);
    // The string is cut to the count fread returns. Three lines of 28 bytes make 84, well within
    // the 4096 offered.
    strInFile.resize(fread(&strInFile[0], 1, strInFile.size(), pFile));
    fclose(pFile);
    EXPECT_EQ(strToStandardOutput,
              "******* Good : 65:65:line.\n\r******* Bad  : 65:65:line.\n\r"
              "******* Error: 65:65:line.\n\r");
    EXPECT_EQ(strWhileToAFile, "");
    EXPECT_EQ(strInFile, strToStandardOutput);
    EXPECT_EQ(strWhileToNowhere, "");
}

// Every console line ends as the host says, "\n\r" unless it says otherwise.
TEST_F(FrontEnd, ConsoleLinesEndAsTheLineEndSettingSays) {
    const std::string strSaved = ChatFilterThread::m_strConsoleLineEnd;
    // The list holds char pointers, so the loop variable is declared as a string to make the +
    // below join text. The empty ending runs the three lines together.
    for (const std::string strEnd : {"\n", "\r\n", ""}) {
        ChatFilterThread::m_strConsoleLineEnd = strEnd;
        EXPECT_EQ(UpdateWithEveryVerdict(m_filter), "******* Good : 65:65:line." + strEnd +
                                                        "******* Bad  : 65:65:line." + strEnd +
                                                        "******* Error: 65:65:line." + strEnd)
            << testing::PrintToString(strEnd);
    }
    ChatFilterThread::m_strConsoleLineEnd = strSaved;
}

}  // namespace
