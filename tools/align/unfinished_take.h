#pragma once
// A take whose recorder never completed its sidecar: the node was killed, crashed or lost power
// mid-take (or still records). The sidecar then says what it said at the start, no audio, while
// the WAV file beside it keeps what was written up to then.

#include "tools/align/align_track.h"

namespace ks {

// When `track`'s sidecar counts no audio and its recording (recording_path) holds some, the track
// takes the frames the file holds, and their length at the nominal rate (the recorder's clock was
// never measured), and is marked unfinished. True when it did; `track` is left as it is otherwise
// (a take stopped before any audio came, a recording that is missing or no WAV file).
bool take_length_from_recording(AlignTrack& track);

}  // namespace ks
