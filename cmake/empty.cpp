// Placeholder translation unit for aggregate library targets.
