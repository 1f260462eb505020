"""Types and defaults of the text measures.

Names, order and kinds of the parameters come from the module (see tools/gen_stubs.py)."""

FUNCTIONS = {
    "vectorize_sentences": "(sentence1: str, sentence2: str) -> tuple[list[int], list[int]]",
    "vectorize_sentences_list": "(sentences: Sequence[str]) -> list[list[int]]",
    "jaccard_similarity": "(str1: str, str2: str) -> float",
    "min_word_edit_distance": "(str1: str, str2: str) -> int",
    "check_string_proximity": "(word1: str, word2: str) -> float",
    "check_string_proximity_matrix": "(words: Sequence[str]) -> ndarray",
    "check_string_proximity_with_tolerance": "(word1: str, word2: str, tolerance: int = 0) -> float",
    "check_string_proximity_matrix_with_tolerance": "(words: Sequence[str], tolerance: int = 0) -> ndarray",
}
