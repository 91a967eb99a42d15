// The libtomcrypt that StormLib's sources see in this build: the maintained library's header,
// and StormLib's one addition to it (rsa_verify_simple.c), which the bundled header declared.
#ifndef QUORVANE_STORMLIB_TOMCRYPT_H
#define QUORVANE_STORMLIB_TOMCRYPT_H

#include <tomcrypt.h>

#ifdef __cplusplus
extern "C" {
#endif

int rsa_verify_simple(const unsigned char* sig, unsigned long siglen, const unsigned char* hash,
                      unsigned long hashlen, int* stat, rsa_key* key);

#ifdef __cplusplus
}
#endif

#endif
