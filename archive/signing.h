#pragma once

namespace quorvane {

// Chooses libtomcrypt's big-number provider for StormLib's signing, once per process; call it
// before anything writes an archive that may carry a weak signature.
void EnsureSigningProvider();

}  // namespace quorvane
