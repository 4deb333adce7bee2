/*
 * Formats the worker's console lines and ends messages that got no verdict. Each line passes
 * through PrintLineV, which writes to the stream ChatFilterThread holds. The End functions that
 * report print first and then record the failure through EndWithoutVerdict, so a message ends the
 * same way when there is no console.
 */
#include "WorkerConsole.h"

#include <cstdio>
#include <string>

#include "ChatFilterThread.h"
#include "ChatText.h"

namespace Korvane::WorkerConsole {

void PrintLine(const char* szFormat, ...) {
    va_list arguments;
    va_start(arguments, szFormat);
    PrintLineV(szFormat, arguments);
    va_end(arguments);
}

// The caller still has to end the list: vfprintf leaves it indeterminate, so afterwards it is fit
// only for va_end.
void PrintLineV(const char* szFormat, va_list arguments) {
    FILE* pOutput = ChatFilterThread::m_pConsoleOutput;
    if (pOutput == nullptr) {
        return;
    }
    vfprintf(pOutput, szFormat, arguments);
    // Written with fputs, not as a format, so a percent sign in the line end comes out as it
    // stands.
    fputs(ChatFilterThread::m_strConsoleLineEnd.c_str(), pOutput);
}

void PrintRefused() {
    PrintLine("Cannot process chat message.");
}

void PrintTransferError(const char* szReason, const ChatFilterMessage& msg) {
    PrintLine("Curl error processing the filter request! ('%s') - '%s'.", szReason,
              ChatText::EscapeForConsole(msg.m_strText).c_str());
}

void PrintPastTheDeadline(const char* szWaitedFor, const ChatFilterMessage& msg) {
    PrintLine("No verdict within the deadline ('%s') - '%s'.", szWaitedFor,
              ChatText::EscapeForConsole(msg.m_strText).c_str());
}

void PrintAnswerNotItsOwn(const char* szAddress, const char* szWhy) {
    PrintLine("Chat filter answer not its own - '%s' (%s).",
              ChatText::MaskedAddress(szAddress).c_str(), szWhy);
}

void EndRefused(ChatFilterMessage& msg, ChatFilterMessage::Outcome outcome) {
    PrintRefused();
    EndWithoutVerdict(msg, outcome, CURLE_OK);
}

void EndWithTransferError(ChatFilterMessage& msg, const char* szReason,
                          ChatFilterMessage::Outcome outcome, CURLcode code) {
    PrintTransferError(szReason, msg);
    EndWithoutVerdict(msg, outcome, code);
}

void EndPastTheDeadline(ChatFilterMessage& msg, const char* szWaitedFor, CURLcode code) {
    PrintPastTheDeadline(szWaitedFor, msg);
    EndWithoutVerdict(msg, ChatFilterMessage::Outcome::DeadlinePassed, code);
}

void EndWithoutVerdict(ChatFilterMessage& msg, ChatFilterMessage::Outcome outcome, CURLcode code) {
    msg.m_Result = ChatFilterMessage::FR_Error;
    msg.m_eOutcome = outcome;
    // CURLE_OK means no libcurl error to record and leaves m_nCurlCode as it was;
    // CURLE_OPERATION_TIMEDOUT, for one, is stored as 28.
    if (code != CURLE_OK) {
        msg.m_nCurlCode = static_cast<int32_t>(code);
    }
}

}  // namespace Korvane::WorkerConsole
