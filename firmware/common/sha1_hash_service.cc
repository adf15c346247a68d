/*
 * Computes SHA-1 and offers it through a hash service binding. Sha1Update gathers the message into
 * 64-byte blocks for Sha1Block, and Sha1Peek pads a copy of the state to get the digest. Each
 * child has its own state, so a message can be extended over several Hash calls with a digest
 * after each. InstallSha1HashService must come before any child is created, because it stores the
 * boot services that CreateChild and DestroyChild use.
 */
#include "common/sha1_hash_service.h"

namespace {

struct Sha1State {
  UINT32 h[5];
  UINT8 block[64];
  // Between updates this is 0 to 63, since a full block is hashed at once.
  UINT32 used;
  UINT64 total;
};

// n must be 1 to 31; 0 would shift right by the full 32 bits, which is undefined.
UINT32 Rotl(UINT32 v, int n) { return (v << n) | (v >> (32 - n)); }

void Sha1Block(Sha1State *s, const UINT8 *p) {
  UINT32 w[80];
  // Words are read high byte first: 61 62 63 80 becomes 0x61626380.
  for (int i = 0; i < 16; i++)
    w[i] = (UINT32(p[4 * i]) << 24) | (UINT32(p[4 * i + 1]) << 16) | (UINT32(p[4 * i + 2]) << 8) | p[4 * i + 3];
  for (int i = 16; i < 80; i++) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  UINT32 a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4];
  for (int i = 0; i < 80; i++) {
    UINT32 f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    UINT32 t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old values chains each block to those before it.
  s->h[0] += a;
  s->h[1] += b;
  s->h[2] += c;
  s->h[3] += d;
  s->h[4] += e;
}

void Sha1Init(Sha1State *s) {
  s->h[0] = 0x67452301;
  s->h[1] = 0xEFCDAB89;
  s->h[2] = 0x98BADCFE;
  s->h[3] = 0x10325476;
  s->h[4] = 0xC3D2E1F0;
  s->used = 0;
  s->total = 0;
}

// With an empty block, 100 bytes hash one block and leave 36 waiting.
void Sha1Update(Sha1State *s, const UINT8 *p, UINT64 n) {
  s->total += n;
  while (n) {
    UINT32 take = 64 - s->used;
    if (take > n) take = static_cast<UINT32>(n);
    __builtin_memcpy(s->block + s->used, p, take);
    s->used += take;
    p += take;
    n -= take;
    if (s->used == 64) {
      Sha1Block(s, s->block);
      s->used = 0;
    }
  }
}

// The digest of what was fed so far; the state itself stays open for more.
void Sha1Peek(const Sha1State *open, UINT8 out[20]) {
  Sha1State s = *open;
  // Taken before padding, because the updates below add to total.
  UINT64 bits = s.total * 8;
  UINT8 pad = 0x80;
  Sha1Update(&s, &pad, 1);
  // Zeros run up to byte 56, leaving eight for the length. A 60-byte message stands at 61 after
  // the 0x80, so three zeros finish that block and 56 open another.
  UINT8 zero = 0;
  while (s.used != 56) Sha1Update(&s, &zero, 1);
  UINT8 length[8];
  for (int i = 0; i < 8; i++) length[i] = static_cast<UINT8>(bits >> (56 - 8 * i));
  Sha1Update(&s, length, 8);
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<UINT8>(s.h[i] >> (24 - 8 * j));
}

bool SameGuid(const EFI_GUID *a, const EFI_GUID *b) {
  const UINT8 *x = reinterpret_cast<const UINT8 *>(a);
  const UINT8 *y = reinterpret_cast<const UINT8 *>(b);
  for (int i = 0; i < 16; i++)
    if (x[i] != y[i]) return false;
  return true;
}

struct HashChild {
  EFI_HASH_PROTOCOL protocol;  // first: the protocol pointer is the child
  Sha1State state;
  // Makes an extending call on a fresh child begin a new message instead of continuing from zeroed
  // state.
  bool started;
};

EFI_BOOT_SERVICES *gHashBs;
EFI_SERVICE_BINDING_PROTOCOL gBinding;

EFI_STATUS EFIAPI GetHashSize(const EFI_HASH_PROTOCOL *self, const EFI_GUID *algorithm, UINTN *size) {
  if (!self || !algorithm || !size) return EFI_INVALID_PARAMETER;
  if (!SameGuid(algorithm, &EFI_HASH_ALGORITHM_SHA1_GUID)) return EFI_UNSUPPORTED;
  *size = 20;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Hash(const EFI_HASH_PROTOCOL *self, const EFI_GUID *algorithm, BOOLEAN extend, const UINT8 *message,
                       UINT64 size, EFI_HASH_OUTPUT *hash) {
  if (!self || !algorithm || !hash || !hash->Sha1Hash || (!message && size)) return EFI_INVALID_PARAMETER;
  if (!SameGuid(algorithm, &EFI_HASH_ALGORITHM_SHA1_GUID)) return EFI_UNSUPPORTED;
  HashChild *child = reinterpret_cast<HashChild *>(const_cast<EFI_HASH_PROTOCOL *>(self));
  // Without extend, whatever the child had gathered is dropped.
  if (!extend || !child->started) Sha1Init(&child->state);
  child->started = true;
  if (size) Sha1Update(&child->state, message, size);
  Sha1Peek(&child->state, *hash->Sha1Hash);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *self, EFI_HANDLE *handle) {
  if (!self || !handle) return EFI_INVALID_PARAMETER;
  HashChild *child = nullptr;
  if (EFI_ERROR(gHashBs->AllocatePool(EfiBootServicesData, sizeof(HashChild), reinterpret_cast<VOID **>(&child))))
    return EFI_OUT_OF_RESOURCES;
  __builtin_memset(child, 0, sizeof(*child));
  child->protocol.GetHashSize = GetHashSize;
  child->protocol.Hash = Hash;
  // A null *handle makes the firmware create a new one; otherwise the protocol joins the given
  // handle.
  EFI_STATUS status = gHashBs->InstallProtocolInterface(handle, &EFI_HASH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, child);
  if (EFI_ERROR(status)) gHashBs->FreePool(child);
  return status;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *self, EFI_HANDLE handle) {
  if (!self || !handle) return EFI_INVALID_PARAMETER;
  VOID *child = nullptr;
  if (EFI_ERROR(gHashBs->HandleProtocol(handle, &EFI_HASH_PROTOCOL_GUID, &child))) return EFI_UNSUPPORTED;
  // Uninstalling comes before freeing: if the firmware refuses, the protocol is still published
  // and its memory must stay.
  EFI_STATUS status = gHashBs->UninstallProtocolInterface(handle, &EFI_HASH_PROTOCOL_GUID, child);
  if (EFI_ERROR(status)) return status;
  gHashBs->FreePool(child);
  return EFI_SUCCESS;
}

}  // namespace

// Works on the stack alone, so it needs no installed service.
void Sha1Digest(const UINT8 *message, UINTN length, UINT8 digest[20]) {
  Sha1State s;
  Sha1Init(&s);
  Sha1Update(&s, message, length);
  Sha1Peek(&s, digest);
}

EFI_STATUS InstallSha1HashService(EFI_BOOT_SERVICES *bs, EFI_HANDLE *handle) {
  if (!bs || !handle) return EFI_INVALID_PARAMETER;
  gHashBs = bs;
  gBinding.CreateChild = CreateChild;
  gBinding.DestroyChild = DestroyChild;
  return bs->InstallProtocolInterface(handle, &EFI_HASH_SERVICE_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gBinding);
}
