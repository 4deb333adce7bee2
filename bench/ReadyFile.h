#ifndef QUILLON_BENCH_READY_FILE_H
#define QUILLON_BENCH_READY_FILE_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// How a bench tool tells the script that started it that it is ready: strText
// in strPath, written under another name and renamed, so a reader never sees
// it half made. szTool names the tool in the message of a failure.
inline bool WriteReadyFile(const char* szTool, const std::string& strPath,
                           const std::string& strText) {
    const std::string strPartial = strPath + ".partial";
    FILE* file = fopen(strPartial.c_str(), "w");
    if (file == nullptr || fputs(strText.c_str(), file) < 0 || fclose(file) != 0 ||
        rename(strPartial.c_str(), strPath.c_str()) != 0) {
        fprintf(stderr, "%s: cannot write %s: %s\n", szTool, strPath.c_str(), strerror(errno));
        return false;
    }
    return true;
}

#endif
