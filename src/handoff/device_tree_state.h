// The tree's state, shared by its building and its flattening: the root, the pools and the three counters
// from which the flattened size follows without a walk.
#pragma once

#include "handoff/device_tree.h"

struct DTPoolBlock {
  void *Block;        // the block's own address, for freeing
  DTPoolBlock *Next;  // the block taken before this one
};

struct DTState {
  DTNode *Root;
  DTNode *FreeNodes;          // linked through NextSibling
  DTProperty *FreeProperties;  // linked through Next
  DTPoolBlock *NodeBlocks;
  DTPoolBlock *PropertyBlocks;
  UINT64 NodeCount;
  UINT64 PropertyCount;
  UINT64 ValueBytes;  // sum of all property lengths, each rounded up to 4
};

extern DTState gDeviceTree;

constexpr UINT64 kDTNodeHeaderSize = 8;
constexpr UINT64 kDTPropertyHeaderSize = kDTPropertyNameSize + 4;
constexpr UINT64 DTRound4(UINT64 length) { return (length + 3) & ~UINT64(3); }

// 8 × nodes + 36 × properties + Σ round4(length).
inline UINT64 DTFlattenedSize(UINT64 nodes, UINT64 properties, UINT64 value_bytes) {
  return kDTNodeHeaderSize * nodes + kDTPropertyHeaderSize * properties + value_bytes;
}
