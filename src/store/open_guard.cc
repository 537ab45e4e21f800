/*
 * Keeps the holder's address, compared but never dereferenced, as the process's single catalogue
 * hold.
 */
#include "store/open_guard.h"

namespace drcatalog {
namespace {

const void* g_holder = nullptr;

}  // namespace

bool TryHoldCatalogue(const void* holder) {
  if (g_holder != nullptr) return false;
  g_holder = holder;
  return true;
}

bool CatalogueHeld() { return g_holder != nullptr; }

// Without the null test, a null holder would match the free state.
bool HoldsCatalogue(const void* holder) { return holder != nullptr && g_holder == holder; }

void ReleaseCatalogue(const void* holder) {
  if (g_holder == holder) g_holder = nullptr;
}

}  // namespace drcatalog
