/*
 * Links entries into rings in which the head is a node like the others, so insertion and removal
 * need no empty-list case.
 */
#include "lib/list.h"

void ListInit(ListEntry *head) {
  head->Forward = head;
  head->Backward = head;
}

bool ListIsEmpty(const ListEntry *head) { return head->Forward == head; }

void ListRemove(ListEntry *entry) {
  entry->Backward->Forward = entry->Forward;
  entry->Forward->Backward = entry->Backward;
  ListInit(entry);
}

void ListInsertTail(ListEntry *head, ListEntry *entry) {
  entry->Forward = head;
  entry->Backward = head->Backward;
  // Needs the old head->Backward, so it precedes the store that replaces it.
  head->Backward->Forward = entry;
  head->Backward = entry;
}

ListEntry *ListNext(const ListEntry *entry) { return entry->Forward; }
