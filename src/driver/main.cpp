// Entry point of `driver` and of the test executable `driver_test`; the test
// executable links the same libraries plus unlisted test algorithms.
int driver_main(int argc, char** argv);

int main(int argc, char** argv) { return driver_main(argc, argv); }
