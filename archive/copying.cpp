#include "copying.h"

namespace quorvane {

bool CopyWouldSplitLinks(RandomAccessFile& file) { return file.Identity().links > 1; }

}  // namespace quorvane
