// The translation unit that the precompiled header of its target is built beside.
int main() { return 0; }
