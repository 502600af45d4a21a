/* Stand-in for the codec library, for the loader's tests: only the symbols exist. */
#include <stddef.h>
#include <stdio.h>

#ifndef STUB_MAJOR
/* Builds the version packed as major << 16 | minor << 8 | micro; compiling with another STUB_MAJOR
   changes only the major part. */
#define STUB_MAJOR 59
#endif

/* Runs when the library is loaded and writes its tag to standard error, so a test can see which
   copy was loaded and whether it was loaded at all. */
__attribute__((constructor)) static void announce(void) {
    fprintf(stderr, "[stub] %s codec loaded\n", STUB_TAG);
}

/* With the default major of 59: 59 << 16 = 3866624, plus 37 << 8 = 9472, plus 100 gives 3876196. */
unsigned avcodec_version(void) { return (STUB_MAJOR << 16) | (37 << 8) | 100; }

void* avcodec_find_encoder(int id) { (void)id; return NULL; }
void* avcodec_alloc_context3(const void* codec) { (void)codec; return NULL; }
void avcodec_free_context(void** ctx) { (void)ctx; }
int avcodec_open2(void* ctx, const void* codec, void** options) { (void)ctx; (void)codec; (void)options; return -1; }
#ifndef STUB_NO_SEND_FRAME
int avcodec_send_frame(void* ctx, const void* frame) { (void)ctx; (void)frame; return -1; }
#endif
int avcodec_receive_packet(void* ctx, void* packet) { (void)ctx; (void)packet; return -1; }
void* av_packet_alloc(void) { return NULL; }
void av_packet_free(void** packet) { (void)packet; }
void av_packet_unref(void* packet) { (void)packet; }
