#pragma once

// Linking this replaces the program's global allocator with one that counts: for
// showing that a path allocates nothing. Only one such replacement may exist per program.
namespace allocation_counter {

// Calls of the global operator new so far, from every thread.
long Count();

}  // namespace allocation_counter
