// A small loadable module for the module tests: two exports and no version record.
extern "C" {

__attribute__((visibility("default"))) int BaseTestModuleAnswer() {
  return 42;
}

__attribute__((visibility("default"))) const void* BaseTestModuleAddress() {
  return reinterpret_cast<const void*>(&BaseTestModuleAnswer);
}

}  // extern "C"
