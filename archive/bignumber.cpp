// The choice of libtomcrypt's big-number provider (bignumber.h).
//
// StormLib signs archives with libtomcrypt but never chooses libtomcrypt's big-number provider;
// writing an archive that carries a weak signature then calls through a null table.
#define LTM_DESC
#include <tomcrypt.h>

#include <mutex>

#include "bignumber.h"

namespace quorvane {

void EnsureBigNumberProvider() {
    static std::once_flag once;
    std::call_once(once, [] { ltc_mp = ltm_desc; });
}

}  // namespace quorvane
