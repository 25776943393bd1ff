/* POSIX regular expressions for GoogleTest in the Windows build, which MinGW lacks: the extended
 * syntax, matched by the C++ library's std::regex in its POSIX extended grammar, so that the
 * tests' patterns mean on Windows what they mean on Linux. Only what GoogleTest calls is here. */
#ifndef QUIMBREL_POSIX_REGEX_H
#define QUIMBREL_POSIX_REGEX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef ptrdiff_t regoff_t;

typedef struct {
    size_t re_nsub;
    void* compiled; /* owned std::regex */
} regex_t;

typedef struct {
    regoff_t rm_so;
    regoff_t rm_eo;
} regmatch_t;

enum { REG_EXTENDED = 1, REG_ICASE = 2, REG_NOSUB = 4, REG_NEWLINE = 8 };
enum { REG_NOMATCH = 1, REG_BADPAT = 2, REG_ESPACE = 12 };

int regcomp(regex_t* preg, const char* pattern, int cflags);
int regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[],
            int eflags);
void regfree(regex_t* preg);

#ifdef __cplusplus
}
#endif

#endif
