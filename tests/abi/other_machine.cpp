// A library built by a compiler for another machine than the build's target.
void ktx6_other_machine_ref();

extern "C" int ktx6_other_machine() {
    ktx6_other_machine_ref();
    return 0;
}
