#!/usr/bin/env bash
# Makes the audio decoder fixtures with ffmpeg: short WAV, MP3 and FLAC files
# (44.1 and 48 kHz, mono and stereo, with and without tags and pictures) and,
# for each, ffmpeg's own decoding as raw s16le at the file's rate and channel
# count (<name>.raw, e.g. tagged.mp3.raw), which the decoder tests compare against.
#   make-audio-fixtures.sh [outdir]   (default internal/audio/testdata)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-internal/audio/testdata}
mkdir -p "$out"
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)

# Deterministic signals: two tones per channel plus a little noise, so that
# every sample differs and a shifted or swapped channel shows.
stereo='0.5*sin(2*PI*440*t)+0.05*sin(2*PI*3000*t)+0.02*random(0)|0.4*sin(2*PI*660*t)+0.03*random(1)'
mono='0.6*sin(2*PI*523.25*t)+0.03*random(0)'

"${ff[@]}" -f lavfi -i "color=c=orange:s=16x16" -frames:v 1 "$out/cover.png"

"${ff[@]}" -f lavfi -i "aevalsrc=${stereo}:s=48000:d=1.5" -c:a pcm_s16le "$out/tone48s.wav"
"${ff[@]}" -f lavfi -i "aevalsrc=${mono}:s=44100:d=1.0" -c:a pcm_s16le "$out/tone44m.wav"
"${ff[@]}" -f lavfi -i "aevalsrc=${stereo}:s=48000:d=0.5" -c:a pcm_s24le "$out/s24.wav"
"${ff[@]}" -f lavfi -i "aevalsrc=${mono}:s=22050:d=0.5" -c:a pcm_u8 "$out/u8.wav"

"${ff[@]}" -f lavfi -i "aevalsrc=${stereo}:s=44100:d=3" -i "$out/cover.png" \
  -map 0:a -map 1:v -c:a libmp3lame -b:a 128k -c:v copy -id3v2_version 3 \
  -metadata title="Tagged Song" -metadata artist="Test Artist" -metadata album="Fixtures" \
  -metadata:s:v title="Album cover" -metadata:s:v comment="Cover (front)" "$out/tagged.mp3"
"${ff[@]}" -f lavfi -i "aevalsrc=${mono}:s=48000:d=2" -c:a libmp3lame -b:a 64k \
  -map_metadata -1 -id3v2_version 0 -write_id3v1 0 "$out/plain.mp3"

"${ff[@]}" -f lavfi -i "aevalsrc=${stereo}:s=44100:d=2" -i "$out/cover.png" \
  -map 0:a -map 1:v -c:a flac -c:v copy -disposition:v attached_pic \
  -metadata title="Flac Song" -metadata artist="Flac Artist" -metadata album="Fixtures" \
  "$out/tagged.flac"
"${ff[@]}" -f lavfi -i "aevalsrc=${mono}:s=48000:d=1.5" -c:a flac -sample_fmt s32 \
  -bits_per_raw_sample 24 -map_metadata -1 "$out/plain.flac"

# A title of blanks only: readers keep the file name.
"${ff[@]}" -f lavfi -i "aevalsrc=${mono}:s=44100:d=0.2" -c:a libmp3lame -b:a 64k \
  -id3v2_version 3 -metadata title="   " -metadata artist="Only Artist" "$out/blank.mp3"

# Three channels: both decoders refuse it.
"${ff[@]}" -f lavfi -i "aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*550*t)|0.1*sin(2*PI*660*t):s=48000:d=0.1" \
  -c:a flac "$out/ch3.flac"

for f in tone48s.wav tone44m.wav s24.wav u8.wav tagged.mp3 plain.mp3 tagged.flac plain.flac; do
  "${ff[@]}" -i "$out/$f" -map 0:a -f s16le -c:a pcm_s16le "$out/$f.raw"
done
