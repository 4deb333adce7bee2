#ifndef QUILLON_SERVICE_BUILTIN_WORD_LIST_H
#define QUILLON_SERVICE_BUILTIN_WORD_LIST_H

namespace quillon_service {

// The text of service/default-words.txt, compiled in so that the program runs
// from any directory.
extern const char BUILTIN_WORD_LIST[];

}  // namespace quillon_service

#endif
