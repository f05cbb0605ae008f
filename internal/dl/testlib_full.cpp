// Test library exporting both symbols that the loader tests look up.
extern "C" int velmora_dl_one() {
  return 1;
}
extern "C" int velmora_dl_two() {
  return 2;
}
