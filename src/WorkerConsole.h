#ifndef QUILLON_WORKER_CONSOLE_H
#define QUILLON_WORKER_CONSOLE_H

#include <curl/curl.h>

#include <cstdarg>

#include "ChatDataInterface.h"

// The worker's console lines, each worded in one place. A chat line's text
// always shows escaped, and the service's address masked.
namespace Korvane::WorkerConsole {

void PrintLine(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void PrintLineV(const char* szFormat, va_list arguments) __attribute__((format(printf, 1, 0)));

void PrintRefused();
void PrintTransferError(const char* szReason, const ChatFilterMessage& msg);
void PrintPastTheDeadline(const char* szWaitedFor, const ChatFilterMessage& msg);
void PrintAnswerNotItsOwn(const char* szAddress, const char* szWhy);

// A line that gets no verdict, said on the console first, so that a console
// short of memory leaves the line as it was. Its caller hands it back.
void EndRefused(ChatFilterMessage& msg, ChatFilterMessage::Outcome outcome);
void EndWithTransferError(ChatFilterMessage& msg, const char* szReason,
                          ChatFilterMessage::Outcome outcome, CURLcode code);
// The one way a line past its deadline ends, whatever it waited for.
void EndPastTheDeadline(ChatFilterMessage& msg, const char* szWaitedFor, CURLcode code);
// A line with no verdict and no console line of its own.
void EndWithoutVerdict(ChatFilterMessage& msg, ChatFilterMessage::Outcome outcome, CURLcode code);

}  // namespace Korvane::WorkerConsole

#endif
