# The worker's rooms, by file name under src/: the component's build and the
# fuzz project compile the same list.
set(QUILLON_WORKER_SOURCES
  ChatFilterThread.cpp WorkerPolicy.cpp LineStarts.cpp ServiceProbe.cpp AttemptEnds.cpp
  AttemptDecision.cpp Hedging.cpp RetryBudget.cpp LineLedger.cpp SameTextLines.cpp ServiceHealth.cpp StartPacer.cpp
  VerdictCache.cpp WorkerCounters.cpp WorkerConsole.cpp
  HttpTransport.cpp HttpTransfer.cpp ConnectionChecks.cpp ConnectionPacer.cpp TlsContext.cpp NameLookup.cpp ChatText.cpp)
