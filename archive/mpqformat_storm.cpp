// The check, at compile time, that this layer's numbers of the format are StormLib's.
//
// The format's numbers are this layer's own (mpqformat.h); StormLib, which reads and writes the
// same archives, has many of them too. They must be the same numbers: checked here, the one file
// that sees both.

#include <StormLib.h>

#include <string_view>

#include "mpqformat.h"

namespace quorvane::mpq {
namespace {

constexpr bool Same(std::string_view ours, std::string_view library) { return ours == library; }

static_assert(MpqId == ID_MPQ);
static_assert(UserDataId == ID_MPQ_USERDATA);
static_assert(MpkId == ID_MPK);
static_assert(HeaderSizeV1 == MPQ_HEADER_SIZE_V1);
static_assert(HeaderSizeV2 == MPQ_HEADER_SIZE_V2);
static_assert(FormatVersion1 == MPQ_FORMAT_VERSION_1);
static_assert(FormatVersion2 == MPQ_FORMAT_VERSION_2);
static_assert(BlockIndexMask == BLOCK_INDEX_MASK);
static_assert(HashTableSizeMax == HASH_TABLE_SIZE_MAX);
static_assert(HashTableKey == MPQ_KEY_HASH_TABLE);
static_assert(BlockTableKey == MPQ_KEY_BLOCK_TABLE);
static_assert(HashEntryFree == HASH_ENTRY_FREE);
static_assert(HashEntryDeleted == HASH_ENTRY_DELETED);

static_assert(FlagImplode == MPQ_FILE_IMPLODE);
static_assert(FlagCompress == MPQ_FILE_COMPRESS);
static_assert(FlagCompressMask == MPQ_FILE_COMPRESS_MASK);
static_assert(FlagEncrypted == MPQ_FILE_ENCRYPTED);
static_assert(FlagFixKey == MPQ_FILE_FIX_KEY);
static_assert(FlagPatch == MPQ_FILE_PATCH_FILE);
static_assert(FlagSingleUnit == MPQ_FILE_SINGLE_UNIT);
static_assert(FlagDeleteMarker == MPQ_FILE_DELETE_MARKER);
static_assert(FlagSectorCrc == MPQ_FILE_SECTOR_CRC);
static_assert(FlagSignature == MPQ_FILE_SIGNATURE);
static_assert(FlagExists == MPQ_FILE_EXISTS);
static_assert(ValidFlags == MPQ_FILE_VALID_FLAGS);

static_assert(CompressionHuffman == MPQ_COMPRESSION_HUFFMANN);
static_assert(CompressionZlib == MPQ_COMPRESSION_ZLIB);
static_assert(CompressionPkware == MPQ_COMPRESSION_PKWARE);
static_assert(CompressionBzip2 == MPQ_COMPRESSION_BZIP2);
static_assert(CompressionLzma == MPQ_COMPRESSION_LZMA);

static_assert(Same(ListfileName, LISTFILE_NAME));
static_assert(Same(AttributesName, ATTRIBUTES_NAME));
static_assert(Same(SignatureName, SIGNATURE_NAME));

static_assert(AttributesV1 == MPQ_ATTRIBUTES_V1);
static_assert(AttributeCrc32 == MPQ_ATTRIBUTE_CRC32);
static_assert(AttributeFileTime == MPQ_ATTRIBUTE_FILETIME);
static_assert(AttributeMd5 == MPQ_ATTRIBUTE_MD5);
static_assert(AttributePatchBit == MPQ_ATTRIBUTE_PATCH_BIT);
static_assert(AttributeAll == MPQ_ATTRIBUTE_ALL);

}  // namespace
}  // namespace quorvane::mpq
