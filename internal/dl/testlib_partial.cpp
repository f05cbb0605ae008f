// Test library exporting only the first of those symbols.
extern "C" int velmora_dl_one() {
  return 1;
}
