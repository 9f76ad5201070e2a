// The entry point of a layering check: the program only has to link, with every object of the
// library under check in it. It is never run.
int main() {
    return 0;
}
