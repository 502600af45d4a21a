/* Stand-in for the utility library, for the loader's tests: only the symbols exist. */
#include <stddef.h>
#include <stdio.h>

#ifndef STUB_MAJOR
/* Overridable at build time so tests can build libraries that report different major versions. */
#define STUB_MAJOR 57
#endif

__attribute__((constructor)) static void announce(void) {
    fprintf(stderr, "[stub] %s util loaded\n", STUB_TAG);
}

/* Same packing as the codec library: with major 57 it is 3735552 + 7168 + 100 = 3742820. */
unsigned avutil_version(void) { return (STUB_MAJOR << 16) | (28 << 8) | 100; }

void* av_frame_alloc(void) { return NULL; }
void av_frame_free(void** frame) { (void)frame; }
int av_frame_get_buffer(void* frame, int align) { (void)frame; (void)align; return -1; }
int av_frame_make_writable(void* frame) { (void)frame; return -1; }
#ifndef STUB_NO_LAYOUT_DEFAULT
void av_channel_layout_default(void* layout, int channels) { (void)layout; (void)channels; }
#endif
#ifdef STUB_OLD_LAYOUT
long long av_get_default_channel_layout(int channels) { (void)channels; return 3; }
#endif
