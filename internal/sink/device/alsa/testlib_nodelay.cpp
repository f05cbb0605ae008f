// Every function the ALSA backend binds except snd_pcm_delay.
extern "C" {
int snd_pcm_open() {
  return -1;
}
int snd_pcm_set_params() {
  return -1;
}
long snd_pcm_writei() {
  return -1;
}
int snd_pcm_recover() {
  return -1;
}
int snd_pcm_close() {
  return 0;
}
int snd_pcm_drop() {
  return 0;
}
int snd_pcm_prepare() {
  return 0;
}
int snd_pcm_nonblock() {
  return 0;
}
}
