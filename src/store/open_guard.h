// The process's one open catalogue.
//
// The engine and the table definitions are process-wide, so a second open
// would re-point every object at the new catalogue and leak the first one's
// open tables.  The object whose open or create got past the guard holds
// the catalogue until its own Done(); meanwhile every open or create, by it
// or by any other object, is refused.  (Another object's Done() stops the
// engine but does not release the hold: the holder's pointers are still
// set, and only its own Done() clears them.)
#pragma once

namespace drcatalog {

// REQUIRES: holder not null.  False (nothing changed) when a catalogue is
// held already.
bool TryHoldCatalogue(const void* holder);
// True while some object holds the catalogue.
bool CatalogueHeld();
// True while `holder` holds it.
bool HoldsCatalogue(const void* holder);
// Releases the hold if holder has it; otherwise nothing.
void ReleaseCatalogue(const void* holder);

}  // namespace drcatalog
