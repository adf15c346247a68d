// A login tile: the configuration's user as the window sees it, with its pictures. Made and freed by the front
// end; the window reads the names, the kind and the image set.
#pragma once

#include "ui/geometry.h"
#include "unlock/korvane_config.h"

struct LoginUIUserRef;

// The pictures of one tile; null pointers where the archives had nothing.
struct UserImageSet {
  DUSize avatarSize;
  DUPixel *avatar;
  DUPixel *avatarPressed;
  DUPixel *avatarSelected;
  DUPixel *avatarSelectedPressed;
  DUPixel *backUp;
  DUPixel *backDown;
  DUPixel *passwordHint;
  DUSize passwordHintSize;
  DUPixel *serialRecords;
  DUSize serialRecordsSize;
  DUPixel *callSomeoneElse;
  DUSize callSomeoneElseSize;
  DUSize backSize;
  // The user whose password the master or recovery user resets; set by the window.
  LoginUIUserRef *overrideUser;
};

constexpr UINT32 kTileKindPanel = 0;
constexpr UINT32 kTileKindUnknown = 1;
constexpr UINT32 kTileKindMaster = 2;
constexpr UINT32 kTileKindDisk = 3;
constexpr UINT32 kTileKindRecovery = 4;
constexpr UINT32 kTileKindGuest = 5;

struct LoginUIUserRef {
  CryptoUser *User;              // for the guest a record of the front end's own with one name
  UINT32 NumberOfNames;          // special tiles carry their kind name alone
  const CryptoUserName *Names;   // UTF-8, not terminated
  BOOLEAN CanResetWithNimbra;
  UINT32 Kind;
  UserImageSet *PrivateContext;
};
