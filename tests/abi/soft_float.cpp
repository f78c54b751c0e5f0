// A library for ARM's soft-float calling convention: doubles in core registers.
extern "C" int ktx6_soft_float(double x) {
    return static_cast<int>(x * 2.0);
}
