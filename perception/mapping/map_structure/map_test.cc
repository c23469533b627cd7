// Defines one mutable global int, which starts at zero.
int kPlaceholder;
