#pragma once
// The heap of a program that serves large answers. Such answers (a status document runs to
// megabytes with a thousand nodes) are built and freed for every request on the server's threads;
// the C library would hand that memory back to the system at once and fault it in again at the
// next request, which costs more than writing the answer. Such a program keeps it instead, up to a
// few megabytes in each thread's heap, and gives it back once a burst of requests is over, so that
// what it holds comes back near its resting size.
//
//   ks::keep_heap_for_large_answers();   // once, before the program's threads start
//   ...
//   ks::give_back_kept_heap();           // by a thread that ends after a burst

namespace ks {

void keep_heap_for_large_answers();

// Whether blocks of a few megabytes stay in the heap once freed (the default), or are mapped on
// their own and go back to the system as soon as they are freed. A server whose clients make it
// hold much at once (many large answers left unread, large bodies) keeps none: each thread's heap
// would otherwise keep its share of such blocks as well, memory that no budget counts. Harmless
// in a program that keeps nothing.
void keep_large_blocks(bool keep);

// Gives the heap's free memory back to the system: the free blocks of every thread's heap and the
// free top of the calling thread's own and of the main one. Harmless in a program that keeps
// nothing.
void give_back_kept_heap();

}  // namespace ks
