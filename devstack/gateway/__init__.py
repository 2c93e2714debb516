"""Local stand-ins for the hosted Supabase project (auth and PostgREST) and the
outside services (NHTSA, Gemini, OpenAI, OpenRouter), with a control API; and the
S3-compatible object store (`s3`, a process of its own)."""
