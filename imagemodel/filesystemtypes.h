#pragma once

// The "filesystem_type" names the installer knows, each spelled here only:
// the description model's defaults (the type of a content without one, the
// partition type a content implies) and the writer's content kinds compare
// against these.
namespace FileSystemType {
constexpr char Raw[] = "raw";
// A family: "partclone" and any name that starts with it.
constexpr char Partclone[] = "partclone";
constexpr char Unformatted[] = "unformatted";
constexpr char Fat[] = "fat";
// The writer has always taken this spelling as well.
constexpr char FatCapitals[] = "FAT";
constexpr char Ext2[] = "ext2";
constexpr char Ext3[] = "ext3";
constexpr char Ext4[] = "ext4";
constexpr char Ntfs[] = "ntfs";
constexpr char Ubifs[] = "ubifs";
constexpr char Swap[] = "swap";
} // namespace FileSystemType
