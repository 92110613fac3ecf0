/* A resource-only module needs one translation unit. */
