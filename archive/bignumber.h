#pragma once

// The choice of libtomcrypt's big-number provider, which StormLib's signing needs.

namespace quorvane {

// Chooses libtomcrypt's big-number provider for StormLib's signing, once per process; call it
// before anything writes an archive that may carry a weak signature.
void EnsureBigNumberProvider();

}  // namespace quorvane
