// A module without the component assembly's exports: it is loaded without a context.
extern "C" __attribute__((visibility("default"))) int CCLibTestPlain_Answer() {
  return 42;
}
