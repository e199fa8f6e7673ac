// A program whose only use is the version record the build gives it.
int main() {
  return 0;
}
