// The device tree handed to the kernel: named nodes carrying named byte-string properties, built in memory
// during the boot and flattened into one block just before the kernel is entered.
#pragma once

#include "efi/types.h"

struct DTProperty {
  const CHAR8 *Name;  // not copied: the caller keeps it alive (except where NameOwned says otherwise)
  UINT32 Length;      // value bytes
  void *Value;        // the caller's buffer, or the tree's own copy when Owned
  bool Owned;         // Value was copied into an allocation of the tree, freed with it
  bool NameOwned;     // Name was allocated for this property (memory ranges), freed with it
  DTProperty *Next;
};
static_assert(sizeof(DTProperty) == 40);

struct DTNode {
  DTProperty *FirstProperty;  // always "name"
  DTProperty *LastProperty;
  DTNode *FirstChild;         // the newest child
  DTNode *NextSibling;
};
static_assert(sizeof(DTNode) == 32);

// Both pools take 4096-byte blocks; the first record-sized slot of a block links the blocks.
constexpr UINTN kDTPoolBlockSize = 4096;
constexpr UINTN kDTNodesPerBlock = kDTPoolBlockSize / sizeof(DTNode) - 1;          // 127
constexpr UINTN kDTPropertiesPerBlock = kDTPoolBlockSize / sizeof(DTProperty) - 1;  // 101

// The flattened form: a 32-byte NUL-padded name field, so names hold at most 31 characters.
constexpr UINTN kDTPropertyNameSize = 32;
constexpr UINTN kDTMaxPropertyNameLength = kDTPropertyNameSize - 1;
// Path components longer than this are cut to it.
constexpr UINTN kDTMaxPathComponentLength = 62;

// Forgets both pools' free lists and the counters, then creates the root "/". Blocks of an earlier tree stay
// listed, so DTFree still returns them. EFI_OUT_OF_RESOURCES when the root cannot be created.
EFI_STATUS DTInit();
// Frees every pool block and every value and name the tree copied; clears the root and the counters.
void DTFree();
// Drops all knowledge of the pools without freeing anything: for the failure exit, after every tracked
// block (the pools among them) has been given back.
void DTForgetStorage();

// A new node pushed at the front of parent's children, named by a copy of name. Without a parent it becomes
// the root, when there is none yet. Null on a null name, pool exhaustion or a failed copy.
DTNode *DTCreateNode(DTNode *parent, const CHAR8 *name);
// Appends a property to node. With copy set the value is copied into the tree's own memory, else value is
// referenced and must live until the tree is flattened. Null (nothing added) when the node already has a
// property of that name (the first value wins), for a null node or name, a name longer than 31 characters,
// a null value with a nonzero length, pool exhaustion, a failed copy, or a tree that would outgrow 4 GiB
// when flattened.
DTProperty *DTAddProperty(DTNode *node, const CHAR8 *name, UINT32 length, const void *value, bool copy);
// Exact, case-sensitive name match; null when absent.
DTProperty *DTFindProperty(const DTNode *node, const CHAR8 *name);
// The node's "name" value, or "(null)" when it has none.
const CHAR8 *DTNodeName(const DTNode *node);
// Walks path from the root: "/" separates components, leading and repeated slashes are skipped, each
// component is cut to 62 characters. A missing child is created when create is set, else the result is null.
// An empty path (or slashes only) is the root. Null when the tree was not initialised.
DTNode *DTLookup(const CHAR8 *path, bool create);

// The flattened tree. *length receives the size (8 per node, 36 per property, each value rounded up to 4).
// With buffer null only the size is returned. Otherwise, when the size is not 0: if *buffer is set it is the
// caller's block and *length must hold its capacity on entry; if *buffer is null a tracked pool block of the
// size is allocated and returned in *buffer. The block is zero-filled and the root written into it.
// EFI_INVALID_PARAMETER for a null length; EFI_BUFFER_TOO_SMALL (with the size in *length) when the caller's
// block is smaller; EFI_OUT_OF_RESOURCES when the allocation fails; EFI_BAD_BUFFER_SIZE when a record was
// changed behind the tree's back so that it no longer fits the size its counters give.
EFI_STATUS DTFlatten(void **buffer, UINT32 *length);

// The node holding one property per memory range handed to the kernel: {32-bit physical address, 32-bit length}.
constexpr const CHAR8 *kDTMemoryMapPath = "/chosen/memory-map";
// Adds the range under a copy of name to "/chosen/memory-map" (created when missing).
// EFI_INVALID_PARAMETER for a null name, a name longer than 31 characters or a range that does not fit in
// 32-bit addresses; EFI_NOT_READY without a tree; EFI_ALREADY_STARTED when a range of that name exists (it
// keeps its first value); EFI_OUT_OF_RESOURCES when an allocation fails.
EFI_STATUS AddMemoryRange(const CHAR8 *name, UINT64 address, UINT64 length);
