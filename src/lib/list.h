// Circular doubly linked lists. A head is a ListEntry linked to itself when the list is empty; entries are
// embedded in the records they link.
#pragma once

#include "efi/types.h"

struct ListEntry {
  ListEntry *Forward;
  ListEntry *Backward;
};

void ListInit(ListEntry *head);
bool ListIsEmpty(const ListEntry *head);
// Unlinks the entry and leaves it linked to itself.
void ListRemove(ListEntry *entry);
// Inserts before the head, that is at the tail.
void ListInsertTail(ListEntry *head, ListEntry *entry);
ListEntry *ListNext(const ListEntry *entry);

// The record that holds a list entry at the given member.
#define LIST_RECORD(entry, Type, member) \
  reinterpret_cast<Type *>(reinterpret_cast<UINT8 *>(entry) - offsetof(Type, member))
