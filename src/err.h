// The program-wide set of named errors. Every fallible operation returns
// std::expected<T, Err>; callers that need words turn the name into text.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

// Add new names at the end of the list they belong to; the numeric values are not
// persisted anywhere, only the names reach users.
#define ORV_ERR_LIST(X)                                                                     \
  /* general */                                                                             \
  X(OutOfMemory) X(Failed) X(Unavailable) X(Overloaded) X(Unsupported) X(InvalidData)       \
  X(IoFailed) X(ReadFailed) X(WriteFailed) X(OpenFailed) X(MmapFailed) X(EndOfStream)       \
  X(NameTooLong) X(InvalidUtf8) X(Corrupt) X(CompatMismatch) X(BadMagic)                    \
  X(BadFormatVersion) X(DecodeFailed)                                                       \
  X(SyntaxError) X(UnexpectedEndOfInput) X(DuplicateField) X(NestingTooDeep)                \
  /* model files */                                                                         \
  X(InvalidMagic) X(UnsupportedVersion) X(UnexpectedEof) X(InvalidUtf8String)              \
  X(MetadataKeyTooLong) X(InvalidMetadataKey) X(DuplicateMetadataKey) X(InvalidValueType)   \
  X(ArrayOfArrays) X(UnknownArrayComponentType) X(InvalidAlignment) X(TensorNameTooLong)    \
  X(TooManyDimensions) X(UnknownGgmlType) X(UnalignedTensorOffset) X(DuplicateTensorName)   \
  X(TensorOutOfBounds) X(NotBlockMultiple) X(UnsupportedTensorType)                         \
  /* tokenizers */                                                                          \
  X(MissingMetadata) X(UnsupportedTokenizerModel) X(UnsupportedPreTokenizer)                \
  X(InvalidByteLevelToken) X(DuplicateToken) X(MergedTokenNotFound) X(DuplicateMergePair)   \
  X(MissingSingletonByte)                                                                   \
  /* model loading */                                                                       \
  X(MissingTensor) X(MissingArchitecture) X(UnsupportedArch) X(MissingBlockCount)           \
  X(MissingEmbeddingLength) X(MissingHeadCount) X(MissingHeadCountKv)                       \
  X(MissingExpertUsedCount) X(MissingExpertFeedForwardLength) X(UnsupportedProjector)       \
  X(NumericsMismatch) X(BadDimensions)                                                      \
  /* engine */                                                                              \
  X(ModelNotFound) X(ModelCapacityExceeded) X(ContextLengthExceeded) X(EmptyPrompt)         \
  X(ClientLeft)                                                                             \
  /* backends */                                                                            \
  X(GpuInitFailed) X(InvalidGpuConfig) X(LibraryNotFound) X(SymbolMissing) X(AbiMismatch)    \
  /* server */                                                                              \
  X(InvalidPort) X(ListenFailed) X(BadPeer) X(MissingSecret) X(BadSecret) X(TooManyPeers)   \
  /* catalog downloads */                                                                   \
  X(BadUrl) X(HostUnreachable) X(HttpStatus) X(TooManyRedirects) X(Truncated)               \
  /* media */                                                                               \
  X(NotWave) X(TruncatedFmt) X(MissingFmt) X(MissingData) X(ZeroChannels) X(ZeroBits)      \
  X(UnsupportedFormat) X(NoSpeakerTensors) X(NoFrames) X(TooFewFrames) X(FfmpegFailed)      \
  X(FfmpegSpawnFailed) X(BadSampleRate) X(AudioTooLong) X(FfmpegTimedOut)

enum class Err : std::uint16_t {
#define ORV_ERR_ENUM(name) name,
  ORV_ERR_LIST(ORV_ERR_ENUM)
#undef ORV_ERR_ENUM
};

// The error's name as text ("OutOfMemory"); messages embed it.
std::string_view errName(Err e) noexcept;

template <class T>
using Result = std::expected<T, Err>;
using Status = std::expected<void, Err>;

inline std::unexpected<Err> fail(Err e) { return std::unexpected<Err>(e); }

// Diagnostic lines on standard error are written under one process-wide lock so that the
// lines of concurrent threads never interleave. stderrWrite writes `text` whole under it
// and flushes (a failed write drops the rest silently); stderrPrintf formats first.
void stderrWrite(std::string_view text) noexcept;
[[gnu::format(printf, 1, 2)]] void stderrPrintf(const char* fmt, ...) noexcept;

// Stops the process with "panic: <msg>" on standard error (exit through abort).
// Used where the design has no error path: scratch allocation ("OOM") and
// thread start-up of the pools ("spawn par worker").
[[noreturn]] void panic(std::string_view msg) noexcept;
