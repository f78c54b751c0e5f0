// Stands in for the framework's own, older jsoncpp: only its soname matters.
extern "C" int ktx6_jsoncpp_stub() {
    return 0;
}
