namespace vorantide::core {
const char* productName() { return "Vorantide"; }
} // namespace vorantide::core
