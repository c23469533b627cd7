package dalvik.system;

import java.util.HashSet;
import java.util.Set;

/** An application class loader that refuses the classes named to it, as if the app lacked them. */
public final class RefusingClassLoader extends PathClassLoader {
  private final Set<String> refused = new HashSet<>();

  public RefusingClassLoader(String... refusedNames) {
    super(".", ClassLoader.getSystemClassLoader());
    for (String name : refusedNames) refused.add(name.replace('.', '/'));
  }

  @Override
  protected Class<?> findClass(String name) throws ClassNotFoundException {
    if (refused.contains(name.replace('.', '/'))) throw new ClassNotFoundException(name);
    return super.findClass(name);
  }
}
