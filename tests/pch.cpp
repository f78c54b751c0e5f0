// A program of nothing: what the tests' precompiled headers are made with
// (an executable, so that they are compiled as the test programs are).
int main() { return 0; }
