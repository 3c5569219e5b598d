"""Steps of one 3ds Max analysis, as plain functions that `Max` binds as its operations."""
